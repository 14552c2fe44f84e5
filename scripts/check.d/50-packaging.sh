# Install, CMake package, pkg-config, the examples built stand-alone against
# the install and run on the simulated build, the Debian package (dpkg -i /
# -L / --purge) and the zips of the Windows builds made by 40-windows.
set -euo pipefail
bash tests/packaging/check.sh build/default
