# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test bench tsan deps-run deps-test release testbuild clean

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

# The session and engine tests (playback on the null device while edits,
# renders and evictions run) and the program their window tests start, under
# ThreadSanitizer; not part of `make test`.
TSAN_TESTS = ninja -C out/tsan -t targets all | sed -n 's/^\(\(session\|engine\)_[A-Za-z]*Test\):.*/\1/p' | sort -u
tsan: deps-test
	cmake -S . -B out/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DQF_TSAN=ON -DQF_SHARED_CORE=ON -DQF_BENCH=OFF
	cmake --build out/tsan -j $(JOBS) --target quillfen $$($(TSAN_TESTS))
	cd out/tsan && TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 history_size=4" \
		ctest -R '^(session|engine)_' --output-on-failure -j $(JOBS)

clean:
	rm -rf out
