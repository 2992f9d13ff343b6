# The two commands a newcomer needs:
#   make run    install what is missing, build, and start the console window
#   make test   install what is missing, build with AddressSanitizer + UBSan, and run every test suite
SHELL := /bin/bash
.DEFAULT_GOAL := run

APT_PACKAGES := build-essential cmake ninja-build pkg-config git \
  nlohmann-json3-dev libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin \
  ffmpeg iproute2 nftables python3 jq file dpkg-dev \
  xvfb xauth openbox xdotool wmctrl x11-utils x11-xserver-utils imagemagick webkit2gtk-driver dbus \
  chromium fonts-noto-color-emoji fonts-noto-cjk \
  clang libclang-rt-14-dev \
  liblo-dev liblo-tools libsoup-3.0-dev curl \
  help2man lintian desktop-file-utils

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: deps apt-deps npm-deps build run test release tsan bench reliability package clean format

deps: apt-deps npm-deps

apt-deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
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

release: apt-deps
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

package: release
	cd build/release && cpack -G DEB

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
