# Sourced by scripts/demo and scripts/test, in the checkout's root with ROOT set: installs what
# the build needs, sets PY to the interpreter the extension is built for and installed into, and
# defines build_and_install. Both scripts build the one tree, build/test, with the one
# configuration, so whichever runs second compiles only what it adds.

bash scripts/install-deps
PY=$("${PYTHON:-$ROOT/.venv/bin/python}" -c 'import sys; print(sys.executable)')
# cmake, ctest and ninja from the environment's own packages come first.
if [ -f "$(dirname "$PY")/activate" ]; then export PATH="$(dirname "$PY"):$PATH"; fi

# build_and_install WHAT [TARGET...]: builds the targets (all without any) in build/test under
# the stage header "build WHAT", then installs the extension from that tree.
build_and_install() {
  local what=$1
  shift
  echo "== build $what (build/test)"
  cmake -S . -B build/test -G Ninja -DQN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$PY" >/dev/null
  if [ $# -gt 0 ]; then
    cmake --build build/test --target "$@"
  else
    cmake --build build/test
  fi

  echo "== install the extension ($PY)"
  # pip reuses the tree built above (nothing left to compile) and installs the module from it.
  # (--config-settings in full: the pip of a venv on Debian 12, 23.0, has no -C.)
  "$PY" -m pip install -q --disable-pip-version-check --no-build-isolation \
      --config-settings=build-dir=build/test --config-settings=cmake.build-type=RelWithDebInfo \
      --config-settings=cmake.define.QN_BUILD_TESTS=ON --config-settings=build.targets=qn_device_sdk .
}
