#ifndef TOVEK_MODEL_MODEL_TEXT_H
#define TOVEK_MODEL_MODEL_TEXT_H

#include <ostream>
#include <string>

namespace tovek {

class Model;

// The model string (" r ... b ... [f ...] [a ...] [p ...] "), in the stream's current number
// format; it is also the model notation of the starting condition file.
void WriteModelString(const Model& model, std::ostream& out);
// The PAUP* command block that loads the tree file and sets up the same model.
void WritePaupBlock(const std::string& treeFileName, const Model& model, std::ostream& out);
// PAUP*'s trat of a two-rate model.
double TransitionTransversionRatio(const Model& model);

}  // namespace tovek

#endif
