# make demo: build, then run the tool on the emulated machine.
# make test: every test, native (ASan+UBSan), the Linux backend on a real kernel under
# QEMU, the Linux window, and Windows under Wine.
# make package: the Debian package and the Windows zip, in $(BUILD)/package.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: demo test deps release package test-native test-system test-kernel test-qt test-fuzz \
	test-windows test-gui test-package bench clean

deps:
	@scripts/install-deps.sh

release: deps
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DKTX740_BENCHMARKS=ON >/dev/null
	cmake --build $(BUILD)/release -j$(JOBS)

# The demo builds only the two programs it runs (the tool and the image maker), in a tree of
# its own: no tests, benchmarks or window before the first thing it shows, and it installs
# only what they build with.
demo:
	@scripts/install-deps.sh demo
	cmake -S . -B $(BUILD)/demo-build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
		-DKTX740_GUI=OFF >/dev/null
	cmake --build $(BUILD)/demo-build -j$(JOBS) --target ktx740upd ktx740-mkimage
	scripts/demo.sh $(BUILD)/demo-build

test: deps
	$(MAKE) --no-print-directory test-native test-system test-kernel test-qt test-fuzz \
		test-windows test-gui test-package

package: deps
	scripts/package.sh $(BUILD)

$(BUILD)/asan/build.ninja $(BUILD)/asan/Makefile:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DKTX740_WERROR=ON -DKTX740_SANITIZE=ON >/dev/null

test-native: $(BUILD)/asan/Makefile
	cmake --build $(BUILD)/asan -j$(JOBS)
	cd $(BUILD)/asan && ctest --output-on-failure -j$(JOBS) -LE 'system|gui|wine|qt'

# Tests against the real machine (sysfs, lspci).
test-system: $(BUILD)/asan/Makefile
	cmake --build $(BUILD)/asan -j$(JOBS)
	cd $(BUILD)/asan && ctest --output-on-failure -L system --no-tests=ignore

# --backend linux on Debian's kernel booted under QEMU (q35, software emulation).
test-kernel:
	scripts/test-kernel.sh $(BUILD)

# The Linux window (ktx740upd-gui) with Qt Test on the offscreen platform.
test-qt: $(BUILD)/asan/Makefile
	cmake --build $(BUILD)/asan -j$(JOBS)
	cd $(BUILD)/asan && ctest --output-on-failure -L qt

test-fuzz:
	@if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh $(BUILD)/fuzz; fi

test-windows:
	@if [ -x scripts/test-windows.sh ]; then scripts/test-windows.sh $(BUILD); fi

test-gui:
	@if [ -x scripts/test-gui.sh ]; then scripts/test-gui.sh $(BUILD); fi

# The .deb installed for real (as root), the zip, and the Ansible playbook.
test-package: package
	scripts/test-package.sh $(BUILD)

bench: release
	@if [ -x scripts/bench.sh ]; then scripts/bench.sh $(BUILD)/release; fi

clean:
	rm -rf $(BUILD)
