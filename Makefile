# SPDX-License-Identifier: MIT
# The two commands a newcomer needs:
#   make run    install what is missing, build, and start the console window
#   make test   install what is missing, build with AddressSanitizer + UBSan, and run every test suite
SHELL := /bin/bash
.DEFAULT_GOAL := run

# What building needs, what running the programs needs, what building the Debian packages adds,
# and the tools the test suites use: `make run` installs the first two, `make package` the first
# and third, `make test` all four (debian/control names the same build packages).
BUILD_PACKAGES := build-essential cmake ninja-build pkg-config git help2man \
  nlohmann-json3-dev libcli11-dev libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin \
  liblo-dev libsoup-3.0-dev
RUNTIME_PACKAGES := ffmpeg fonts-noto-color-emoji fonts-noto-cjk
PACKAGE_PACKAGES := dpkg-dev debhelper
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev \
  iproute2 nftables python3 jq file curl liblo-tools \
  xvfb xauth openbox xdotool wmctrl x11-utils x11-xserver-utils imagemagick webkit2gtk-driver dbus \
  chromium clang libclang-rt-14-dev \
  lintian desktop-file-utils appstream man-db zsh debootstrap

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps apt-deps run-deps package-deps npm-deps build run test release tsan bench reliability \
  package clean format

# Installs whichever of the packages named after it are missing.
define apt_install_missing
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

deps: apt-deps npm-deps

run-deps:
	$(call apt_install_missing,$(BUILD_PACKAGES) $(RUNTIME_PACKAGES))

package-deps:
	$(call apt_install_missing,$(BUILD_PACKAGES) $(PACKAGE_PACKAGES))

apt-deps:
	$(call apt_install_missing,$(BUILD_PACKAGES) $(RUNTIME_PACKAGES) $(PACKAGE_PACKAGES) $(TEST_PACKAGES))
	@# Node.js may come from another packaging that bundles npm; install only what is absent.
	@node_missing=$$(command -v node >/dev/null || echo nodejs; command -v npm >/dev/null || echo npm); \
	if [ -n "$$node_missing" ]; then \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$node_missing; \
	fi

npm-deps:
	@# Again when the lock file changed since the last install (a package added).
	@if [ -f tests/page/package-lock.json ] && { [ ! -d tests/page/node_modules ] || \
	    [ tests/page/package-lock.json -nt tests/page/node_modules/.package-lock.json ]; }; then \
	  (cd tests/page && npm ci --no-audit --no-fund); \
	fi

release: run-deps
	cmake --preset release
	cmake --build --preset release

run: release
	./build/release/bin/velmora-console

build: deps
	cmake --preset test
	cmake --build --preset test

test: build
	ctest --preset test

tsan: apt-deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	@echo "Benchmarks are described in bench/README.md"

reliability: deps
	bash tests/reliability/run_all.sh

# The three Debian packages, built by dpkg-buildpackage from a copy of the tree, in build/package/.
package: package-deps
	packaging/build-debs.sh build/package

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
