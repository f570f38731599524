# Sourced by scripts/demo and scripts/test, in the checkout's root with ROOT set: installs what
# the build needs, sets PY to the interpreter the extension is built for and installed into, and
# defines build_and_install. Both scripts build the one tree, build/test, with the one
# configuration, so whichever runs second compiles only what it adds.

bash scripts/install-deps
PY=$("${PYTHON:-$ROOT/.venv/bin/python}" -c 'import sys; print(sys.executable)')
# cmake, ctest and ninja from the environment's own packages come first.
if [ -f "$(dirname "$PY")/activate" ]; then export PATH="$(dirname "$PY"):$PATH"; fi

# build_stage WHAT DIR [TARGET...]: builds the targets (all without any) of the configured tree
# DIR under the stage header "build WHAT (DIR: N steps from a clean tree)", so that a long compile
# is not taken for a stage that hangs; ninja's own [done/total] lines then count what is left to
# do. (A dry run cannot count that ahead: it stops at the check of the source globs.)
build_stage() {
  local what=$1 dir=$2
  shift 2
  local steps
  steps=$(ninja -C "$dir" -t commands "$@" | wc -l)
  echo "== build $what ($dir: $steps steps from a clean tree)"
  if [ $# -gt 0 ]; then
    cmake --build "$dir" --target "$@"
  else
    cmake --build "$dir"
  fi
}

# build_and_install WHAT [TARGET...]: builds the targets (all without any) in build/test under
# the stage header "build WHAT", then installs the extension from that tree. Warnings in the
# project's own sources are errors in every tree the scripts build.
build_and_install() {
  local what=$1
  shift
  cmake -S . -B build/test -G Ninja -DQN_BUILD_TESTS=ON -DQN_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$PY" >/dev/null
  build_stage "$what" build/test "$@"

  echo "== install the extension ($PY)"
  # pip reuses the tree built above (nothing left to compile) and installs the module from it.
  # (--config-settings in full: the pip of a venv on Debian 12, 23.0, has no -C.)
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
      --config-settings=build-dir=build/test --config-settings=cmake.build-type=RelWithDebInfo \
      --config-settings=cmake.define.QN_BUILD_TESTS=ON --config-settings=cmake.define.QN_WERROR=ON \
      --config-settings=build.targets=qn_device_sdk .
}
