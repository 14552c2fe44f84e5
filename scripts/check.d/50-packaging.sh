# Install (libraries and the lumenio tool, which then runs from the staging
# prefix), CMake package, pkg-config, the examples built stand-alone against
# the install and run on the simulated build, the Debian packages (contents,
# sections, Installed-Size, stripped binaries, lintian without errors;
# dpkg -i / -L / --purge into a throwaway root, never the machine's /usr,
# with the installed tool run), the zips of the
# Windows builds made by 40-windows (with lumenio.exe), and what
# scripts/demo installs and shows when its build fails.
set -euo pipefail
bash tests/packaging/check.sh build/default
