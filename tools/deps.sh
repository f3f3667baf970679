# Installs the Debian packages the build needs when they are missing (sourced by the other scripts).
tovek_need=()
command -v cmake >/dev/null 2>&1 || tovek_need+=(cmake)
command -v g++ >/dev/null 2>&1 || tovek_need+=(g++)
command -v make >/dev/null 2>&1 || tovek_need+=(make)
# The golden-output test and the benchmark scripts are Python.
command -v python3 >/dev/null 2>&1 || tovek_need+=(python3)
[ -e /usr/include/zlib.h ] || tovek_need+=(zlib1g-dev)
# The fuzz targets: clang with its libFuzzer runtime and OpenMP library.
if [ "${TOVEK_NEED_FUZZ:-0}" = 1 ]; then
  command -v clang++ >/dev/null 2>&1 || tovek_need+=(clang)
  rt_dir=$(clang++ -print-runtime-dir 2>/dev/null || true)
  [ -n "$rt_dir" ] && [ -e "$rt_dir/libclang_rt.fuzzer-x86_64.a" ] || tovek_need+=(libclang-rt-14-dev)
  clang_include=$(clang++ -print-resource-dir 2>/dev/null || true)
  [ -n "$clang_include" ] && [ -e "$clang_include/include/omp.h" ] || tovek_need+=(libomp-dev)
  unset rt_dir clang_include
fi
if [ "${TOVEK_NEED_GTEST:-0}" = 1 ]; then
  [ -e /usr/include/gtest/gtest.h ] || tovek_need+=(libgtest-dev)
  # The output checks read our tree files with DendroPy and IQ-TREE, independent readers.
  /usr/bin/python3 -c 'import dendropy' >/dev/null 2>&1 || tovek_need+=(python3-dendropy)
  command -v iqtree2 >/dev/null 2>&1 || tovek_need+=(iqtree)
fi
if [ ${#tovek_need[@]} -gt 0 ]; then
  echo "Installing missing packages: ${tovek_need[*]}"
  if [ "$(id -u)" = 0 ]; then sudo_cmd=""; else sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${tovek_need[@]}" \
    || { echo "Could not install ${tovek_need[*]}; please install them and run again." >&2; exit 1; }
fi
unset tovek_need sudo_cmd
