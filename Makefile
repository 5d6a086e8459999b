# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test bench deps-run deps-test release testbuild clean

deps-run:
	@scripts/install-deps.sh run

deps-test:
	@scripts/install-deps.sh test

release: deps-run
	cmake -S . -B out/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_TESTS=OFF -DQF_BENCH=OFF
	cmake --build out/release -j $(JOBS) --target quillfen

run: release
	./out/release/quillfen

testbuild: deps-test
	cmake -S . -B out/test $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQF_SANITIZE=ON -DQF_SHARED_CORE=ON
	cmake --build out/test -j $(JOBS)

# Every test under the sanitizers, then every benchmark once with a tiny
# minimum time, JOBS at once, so they cannot rot. A failed test runs once
# more before it counts: the window tests drive the real program with
# xdotool, and on a loaded machine ImGui 1.86 (no input queue) can merge two clicks that land
# in one slow frame. A real fault fails both runs.
test: testbuild
	cd out/test && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --repeat until-pass:2 -j $(JOBS)
	@scripts/run-benchmarks.sh out/test/bench 0.001 $(JOBS)

bench: deps-test
	cmake -S . -B out/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DQF_TESTS=OFF
	cmake --build out/bench -j $(JOBS)
	@scripts/run-benchmarks.sh out/bench/bench

clean:
	rm -rf out
