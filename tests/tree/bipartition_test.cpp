/*
 * Tests sets of taxa stored as bits in 32-bit words, first on small hand-worked cases, then on
 * random sets compared with std::set. The number of taxa is static state shared by all sets, so
 * each test calls SetLayout before it builds one. Bits past the last taxon may hold anything, and
 * much of the testing checks that they never affect a result. The random tests convert with
 * FromRef, apply an operation and compare the answer directly or through ToRef.
 */
#include "tree/bipartition.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace tovek {
namespace {

// Needs the layout set beforehand, since a new set takes its number of words from it.
Bipartition SetOf(std::initializer_list<int> taxa) {
  Bipartition b;
  for (int t : taxa) b.AddTaxon(t);
  return b;
}

TEST(BipartitionLayout, WordCountAndLastWordMask) {
  struct Case {
    int n;
    int words;
    uint32_t mask;
  };
  // The mask keeps the used bits of the last word, filled from the top: 5 taxa give 0xF8000000. At
  // 32 and 64 the last word is full, so the mask must be all ones, not zero.
  const Case cases[] = {{1, 1, 0x80000000u},  {5, 1, 0xF8000000u},  {31, 1, 0xFFFFFFFEu},
                        {32, 1, 0xFFFFFFFFu}, {33, 2, 0x80000000u}, {64, 2, 0xFFFFFFFFu},
                        {65, 3, 0x80000000u}, {100, 4, 0xF0000000u}};
  for (const Case& c : cases) {
    Bipartition::SetLayout(c.n);
    EXPECT_EQ(Bipartition::wordCount, c.words) << "n=" << c.n;
    EXPECT_EQ(Bipartition::lastWordMask, c.mask) << "n=" << c.n;
    EXPECT_EQ(Bipartition().words.size(), static_cast<size_t>(c.words));
  }
}

TEST(BipartitionLayout, TaxonBitPositions) {
  // Taxon t sits in word (t - 1) / 32, counted down from the top bit. Taxon 40 is therefore the
  // eighth bit of word 1, 0x01000000.
  Bipartition::SetLayout(40);
  EXPECT_EQ(SetOf({1}).words[0], 0x80000000u);
  EXPECT_EQ(SetOf({32}).words[0], 0x00000001u);
  Bipartition b33 = SetOf({33});
  EXPECT_EQ(b33.words[0], 0u);
  EXPECT_EQ(b33.words[1], 0x80000000u);
  EXPECT_EQ(SetOf({40}).words[1], 0x01000000u);
}

TEST(Bipartition, SpareBitsIgnoredByComparisons) {
  Bipartition::SetLayout(5);
  Bipartition a = SetOf({1});
  a.Complement();  // sets the 27 spare bits too
  Bipartition b = SetOf({2, 3, 4, 5});
  // The raw words must differ here, or the equalities below would not show that the spare bits are
  // masked out.
  EXPECT_NE(a.words[0], b.words[0]);
  EXPECT_TRUE(a.Equals(b));
  EXPECT_TRUE(b.Equals(a));
  EXPECT_EQ(Bipartition::Compare(a, b), 0);
  EXPECT_TRUE(SetOf({1}).EqualsComplement(b));
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_EQ(a.LowestTaxon(), 2);
  EXPECT_EQ(a.LowestTaxonNotIn(), 1);
  Bipartition full = SetOf({1, 2, 3, 4, 5});
  EXPECT_EQ(full.LowestTaxonNotIn(), 0);
  // Two complements bring back a set with no taxa; 0 is free to mean "none" because taxa are
  // numbered from 1.
  Bipartition none;
  none.Complement();
  none.Complement();
  EXPECT_EQ(none.LowestTaxon(), 0);
}

// A split and its complement describe the same division of the taxa, so the side holding taxon 1
// serves as the common form.
TEST(Bipartition, StandardizeComplementsOnlyWithoutTaxonOne) {
  Bipartition::SetLayout(6);
  Bipartition a = SetOf({2, 3});
  a.Standardize();
  EXPECT_TRUE(a.Equals(SetOf({1, 4, 5, 6})));
  EXPECT_EQ(a.ToText(), "*--***");
  Bipartition b = SetOf({1, 2});
  b.Standardize();
  EXPECT_TRUE(b.Equals(SetOf({1, 2})));
  EXPECT_EQ(b.words[0], 0xC0000000u);  // untouched, spare bits included
}

TEST(Bipartition, CompatibleCases) {
  Bipartition::SetLayout(5);
  EXPECT_TRUE(SetOf({1, 2}).Compatible(SetOf({1, 2, 3})));
  EXPECT_TRUE(SetOf({1, 2, 3}).Compatible(SetOf({1, 2})));
  // Incompatible because all four combinations occur: taxon 2 is in both sets, 1 and 3 in one
  // each, and 4 and 5 in neither.
  EXPECT_FALSE(SetOf({1, 2}).Compatible(SetOf({2, 3})));
  EXPECT_TRUE(SetOf({1, 2}).Compatible(SetOf({3, 4})));
  // Overlapping but covering every taxon: the complements are disjoint.
  EXPECT_TRUE(SetOf({1, 2, 3}).Compatible(SetOf({3, 4, 5})));
  // The same with spare bits set on one side must still count as a cover only by real taxa.
  Bipartition c = SetOf({1, 2});
  c.Complement();  // {3,4,5} + spare bits
  EXPECT_TRUE(c.Compatible(SetOf({1, 2, 3})));
  EXPECT_FALSE(SetOf({1, 2, 3}).Compatible(SetOf({3, 4})));
}

TEST(Bipartition, TextForms) {
  Bipartition::SetLayout(4);
  EXPECT_EQ(SetOf({1, 3}).ToText(), "*-*-");
  EXPECT_TRUE(Bipartition::FromText("*-*-").Equals(SetOf({1, 3})));
  // Without taxon 1 the read set is standardized.
  EXPECT_TRUE(Bipartition::FromText("-**-").Equals(SetOf({1, 4})));
  // Characters past the n-th are ignored, as are characters other than '*'.
  EXPECT_TRUE(Bipartition::FromText("*.x-****").Equals(SetOf({1})));
  Bipartition::SetLayout(35);
  // Holds taxon 1, so reading it back does not complement it, and has taxa on both sides of the
  // word boundary.
  Bipartition wide = SetOf({1, 32, 33, 35});
  EXPECT_EQ(Bipartition::FromText(wide.ToText()).ToText(), wide.ToText());
  EXPECT_EQ(wide.ToText().size(), 35u);
}

TEST(Bipartition, MoveSplitIsComplementOfSymmetricDifference) {
  Bipartition::SetLayout(6);
  // Joining {3} onto the branch above {4,5}: the new split separates {3,4,5}.
  Bipartition s = Bipartition::MoveSplit(SetOf({1, 2, 3, 6}), SetOf({1, 2, 4, 5, 6}));
  EXPECT_TRUE(s.Equals(SetOf({1, 2, 6})));
}

// Every operation against a std::set reference, on random sets, across word boundaries.
class BipartitionReference : public ::testing::TestWithParam<int> {};

using Ref = std::set<int>;

// With 32 or 64 taxa the inverted mask is zero, so no spare bits are set.
Bipartition FromRef(const Ref& r, std::mt19937& rng) {
  Bipartition b;
  // Random spare bits, which no masked operation may notice.
  if (Bipartition::wordCount > 0) b.words.back() |= rng() & ~Bipartition::lastWordMask;
  for (int t : r) b.AddTaxon(t);
  return b;
}

// Asks only about taxa 1 to n, so spare bits are dropped and results compare by real taxa.
Ref ToRef(const Bipartition& b) {
  Ref r;
  for (int t = 1; t <= Bipartition::taxonCount; ++t) {
    if (b.HasTaxon(t)) r.insert(t);
  }
  return r;
}

bool Subset(const Ref& a, const Ref& b) {
  return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

Ref Inter(const Ref& a, const Ref& b) {
  Ref r;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(r, r.end()));
  return r;
}

Ref Union(const Ref& a, const Ref& b) {
  Ref r = a;
  r.insert(b.begin(), b.end());
  return r;
}

// The four ways to be compatible, judged only on the taxa in m. For example, {1,2} and {2,3} clash
// within {1,2,3,4} but agree within {1,2}, where the second shrinks to {2}.
bool RefCompatibleWithin(const Ref& c, const Ref& n, const Ref& m) {
  const Ref cm = Inter(c, m);
  const Ref nm = Inter(n, m);
  return Inter(cm, nm).empty() || Subset(cm, n) || Subset(nm, c) || Subset(m, Union(c, n));
}

TEST_P(BipartitionReference, MatchesSetSemantics) {
  const int n = GetParam();
  Bipartition::SetLayout(n);
  // A fixed seed for each size makes a failure repeatable.
  std::mt19937 rng(12345 + n);
  Ref all;
  for (int t = 1; t <= n; ++t) all.insert(t);
  auto randomRef = [&](double p) {
    Ref r;
    std::bernoulli_distribution in(p);
    for (int t = 1; t <= n; ++t) {
      if (in(rng)) r.insert(t);
    }
    return r;
  };
  for (int trial = 0; trial < 400; ++trial) {
    // Dense and sparse sets, and sometimes nested ones, so that every branch of the tests is hit.
    const double pa = (trial % 4) * 0.3 + 0.05;
    Ref a = randomRef(pa);
    Ref b = trial % 3 == 0 ? Inter(a, randomRef(0.7)) : randomRef(1.0 - pa);
    Ref m = randomRef(0.6);
    Bipartition A = FromRef(a, rng), B = FromRef(b, rng), M = FromRef(m, rng);

    EXPECT_EQ(A.Equals(B), a == b);
    EXPECT_EQ(A.Contains(B), Subset(b, a));
    Ref comp;
    std::set_difference(all.begin(), all.end(), a.begin(), a.end(),
                        std::inserter(comp, comp.end()));
    EXPECT_EQ(A.EqualsComplement(B), b == comp);
    EXPECT_EQ(A.Compatible(B),
              Inter(a, b).empty() || Subset(a, b) || Subset(b, a) || Union(a, b) == all);
    EXPECT_EQ(Bipartition::CompatibleWithin(A, B, M), RefCompatibleWithin(a, b, m));
    // An A with none or all of M's taxa is trivial there. The four-way test passes such sets too,
    // so this expected value agrees with the previous one.
    const Ref am = Inter(a, m);
    EXPECT_EQ(Bipartition::TrivialOrCompatibleWithin(A, B, M),
              am.empty() || Subset(m, a) || RefCompatibleWithin(a, b, m));
    EXPECT_EQ(A.LowestTaxon(), a.empty() ? 0 : *a.begin());
    EXPECT_EQ(A.LowestTaxonNotIn(), comp.empty() ? 0 : *comp.begin());
    EXPECT_EQ(A.IsEmpty(), a.empty());

    // Unsigned word order: taxon 1 is the most significant bit, so the set with the smallest
    // first differing taxon is the greater one.
    int expected = 0;
    for (int t = 1; t <= n && expected == 0; ++t) {
      const bool ia = a.count(t) > 0, ib = b.count(t) > 0;
      if (ia != ib) expected = ia ? 1 : -1;
    }
    EXPECT_EQ(Bipartition::Compare(A, B), expected);
    EXPECT_EQ(Bipartition::Less(A, B), expected < 0);

    // The operations below change the object they are called on, so each works on its own copy and
    // A stays intact for the next check.
    Bipartition U = A;
    U.UnionInto(B);
    EXPECT_EQ(ToRef(U), Union(a, b));
    Bipartition C = A;
    C.Complement();
    EXPECT_EQ(ToRef(C), comp);
    Bipartition S = A;
    S.Standardize();
    EXPECT_EQ(ToRef(S), a.count(1) ? a : comp);
    Bipartition X = Bipartition::MoveSplit(A, B);
    Ref sym;
    std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(),
                                  std::inserter(sym, sym.end()));
    Ref symComp;
    std::set_difference(all.begin(), all.end(), sym.begin(), sym.end(),
                        std::inserter(symComp, symComp.end()));
    EXPECT_EQ(ToRef(X), symComp);
    Bipartition T = A;
    // SetSingle must discard A's old taxa. The 400 trials take the argument through every taxon
    // from 1 to n, even at n = 100.
    T.SetSingle(1 + trial % n);
    EXPECT_EQ(ToRef(T), Ref{1 + trial % n});
    Bipartition K;
    K.Copy(A);
    // Compares raw words, so Copy must carry the random spare bits over as well.
    EXPECT_EQ(K.words, A.words);
    K.Clear();
    EXPECT_TRUE(K.IsEmpty());
    // Reading standardizes, so a set without taxon 1 comes back as its complement.
    EXPECT_EQ(ToRef(Bipartition::FromText(A.ToText())), a.count(1) ? a : comp);
  }
}

// Sizes just below, at and just above 32 and 64 exercise partly filled, full and newly started
// last words; 100 adds a fourth word.
INSTANTIATE_TEST_SUITE_P(AcrossWordBoundaries, BipartitionReference,
                         ::testing::Values(3, 5, 31, 32, 33, 63, 64, 65, 100));

}  // namespace
}  // namespace tovek
