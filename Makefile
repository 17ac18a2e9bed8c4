# `make demo`, `make test` and `make bench` each set up what they need, then run: the
# system packages a bare Debian machine lacks (with apt-get, when run as root), a virtual
# environment in .venv, and the package with its test and development extras, compiled
# from source. Set-up is skipped while nothing under cpp/ or src/, CMakeLists.txt and
# pyproject.toml changed since the last install; after a change only the changed C++ is
# recompiled (CMake's build folder build/<wheel tag> is kept between builds).
PYTHON      ?= python3
# The interpreter as a full path: tools/find_python.sh finds pythonX.Y among pyenv's versions
# where its shim does not answer for it.
PYTHON_EXE  := $(shell tools/find_python.sh $(PYTHON))
PY_VERSION  := $(shell $(PYTHON_EXE) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
# Each interpreter has a virtual environment and wheel folder of its own (CMake's build folder
# build/<wheel tag> already is one per interpreter), so that two never mix: .venv for the
# default python3, .venv-X.Y for PYTHON=pythonX.Y or any other interpreter.
ifeq ($(PYTHON),python3)
VENV        := .venv
else
VENV        := .venv-$(or $(PY_VERSION),unknown)
endif
PY          := $(VENV)/bin/python
# tools/constraints-X.Y.txt, where it exists, holds that interpreter's environment to older
# releases of some requirements (the oldest that choose the model interpreter on a target of
# that Python), so that the suite runs on them here.
CONSTRAINTS := $(wildcard tools/constraints-$(PY_VERSION).txt)
# Where `make demo` keeps the session folders it records (one per run).
DEMO_OUTPUT ?= demo-output
# JOBS=n compiles with n parallel jobs instead of one per CPU.
JOBS        ?=
SYSTEM_PACKAGES := libeigen3-dev dbus-daemon ninja-build
# The build runs inside .venv (no isolated build environment) so that CMake's folder stays
# valid from one build to the next; these are the build requirements of pyproject.toml plus
# CMake and Ninja from PyPI, the same list as its `dev` extra.
BUILD_TOOLS := 'scikit-build-core>=0.10' 'pybind11>=3.1,<3.2' 'cmake>=3.20' 'ninja>=1.11'
WHEELS      := build/wheelhouse$(VENV:.venv%=%)
BUILD_LOG   := build/build$(VENV:.venv%=%).log
STAMP       := $(VENV)/.installed
# Folders count too: adding, removing or renaming a file changes its folder's time.
SOURCES     := CMakeLists.txt pyproject.toml $(CONSTRAINTS) \
               $(shell find cpp src -name __pycache__ -prune -o ! -name '*.pyc' -print 2>/dev/null)

.DEFAULT_GOAL := help
.PHONY: help system setup test test-clang demo bench check-targets clean

help:
	@echo "make demo     set up everything, then run the demonstration (tools/demo.py); its"
	@echo "              session folder and EDF file stay in $(DEMO_OUTPUT)/ (DEMO_OUTPUT=dir to change)"
	@echo "make test     set up everything, then run the test suite (pytest tests)"
	@echo "make bench    set up everything, then run the benchmarks (bench/run_all.py)"
	@echo "make test-clang  the test suite against a clang++/libc++ build that runs the scalar"
	@echo "              fallbacks of the SSE2 kernels (build/dev-clang-libcxx-scalar)"
	@echo "make setup    only the set-up: system packages, $(VENV), the compiled package"
	@echo "make check-targets  resolve the declared dependencies, wheels only, for every"
	@echo "              supported interpreter and system (tools/check_targets.py; needs PyPI)"
	@echo "PYTHON=python3.9 (or a path) builds and tests with that interpreter, in .venv-3.9"
	@echo "make clean    remove the build folders, so that the next set-up compiles from scratch"
	@echo "The first set-up takes a few minutes, most of them compiling the C++ modules (about 10"
	@echo "CPU-minutes measured on a shared machine); later runs skip it until a source changes,"
	@echo "then recompile only that."

# Only as root with apt-get, and only what is missing. A compiler, Python's headers and
# its venv module are judged by whether they work rather than by package name, since the
# interpreter need not be Debian's.
system:
	@need=""; \
	if command -v dpkg >/dev/null 2>&1; then \
	  for p in $(SYSTEM_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || need="$$need $$p"; done; \
	fi; \
	command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || need="$$need g++"; \
	$(PYTHON_EXE) -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
	  >/dev/null 2>&1 || need="$$need python3-dev"; \
	test -x $(PY) || $(PYTHON_EXE) -c 'import ensurepip, venv' >/dev/null 2>&1 || need="$$need python3-venv"; \
	if [ -n "$$need" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "Installing the system packages:$$need"; \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$need; \
	  else \
	    echo "Missing system packages (install them as root):$$need"; \
	  fi; \
	fi

setup: system $(STAMP)

$(STAMP): $(SOURCES) | system
	@test -x $(PY) || { echo "Creating the virtual environment $(VENV)"; $(PYTHON_EXE) -m venv $(VENV); }
	@echo "Installing pip and the build tools into $(VENV)"
	@$(PY) -m pip install -q --upgrade pip
	@$(PY) -m pip install -q $(BUILD_TOOLS)
	@if ls build/cp$(subst .,,$(PY_VERSION))-*/CMakeCache.txt >/dev/null 2>&1; then echo "Compiling the C++ modules that changed"; \
	else echo "Compiling the C++ modules: a few minutes to a quarter of an hour, depending on the free cores (about 10 CPU-minutes)"; fi
	@rm -rf $(WHEELS); mkdir -p build
	@start=$$(date +%s); \
	$(if $(JOBS),CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS)) $(PY) -m pip wheel -v --no-build-isolation --no-deps \
	  --config-settings=cmake.define.ZYVRA_GLUE_TESTING=ON -w $(WHEELS) . 2>&1 \
	  | tee $(BUILD_LOG) | grep -E --line-buffered '^ *(\*\*\*|\[[0-9]+/[0-9]+\])' || true; \
	if ls $(WHEELS)/*.whl >/dev/null 2>&1; then echo "Compiled in $$(( $$(date +%s) - start )) s"; \
	else tail -n 60 $(BUILD_LOG); echo "The build failed; $(BUILD_LOG) holds its whole output (make clean starts over)."; exit 1; fi
	@echo "Installing the package and its dependencies into $(VENV) (the first time: several minutes, TensorFlow among them)"
	@$(PY) -m pip install -q --force-reinstall --no-deps $(WHEELS)/*.whl
	@$(PY) -m pip install -q $(if $(CONSTRAINTS),-c $(CONSTRAINTS)) "$$(ls $(WHEELS)/*.whl)[test,dev]"
	@touch $@

test: setup
	$(PY) -m pytest tests

# The same suite against a build made with clang++ and libc++ (build/dev-clang-libcxx-scalar),
# beside the g++ build that `make test` uses: keeps the C++ portable to the toolchains of other
# systems. It runs the scalar fallbacks of the SSE2 kernels (ZYVRA_NO_SIMD), as arm64 would.
# tools/libcxx_site loads the package's modules deep-bound (see its sitecustomize.py): on Linux
# the TensorFlow Lite package puts libstdc++ in the global symbol scope. Debian's libc++ brings
# LLVM's libunwind, while glibc (a thread's exit) and every libstdc++ extension unwind with
# GCC's libgcc_s: naming libgcc_s first makes a module and the libraries it loads unwind with
# libgcc_s, as everything else in the process does.
LIBGCC_FIRST = -Wl,--push-state,--no-as-needed -lgcc_s -Wl,--pop-state
test-clang: setup
	@command -v clang++ >/dev/null 2>&1 || { echo "test-clang needs clang++ and libc++ (Debian: clang libc++-dev libc++abi-dev)"; exit 1; }
	pkg=$$(CXX=clang++ CXXFLAGS="-stdlib=libc++ -DZYVRA_NO_SIMD" LDFLAGS="-stdlib=libc++ $(LIBGCC_FIRST)" \
	  JOBS=$(or $(JOBS),4) tools/devbuild.sh clang-libcxx-scalar) && \
	PYTHONPATH=$$pkg:$(CURDIR)/tools/libcxx_site $(PY) -m pytest tests

demo: setup
	$(PY) tools/demo.py "$(DEMO_OUTPUT)"

bench: setup
	$(PY) bench/run_all.py

# Needs the network to PyPI; installs nothing.
check-targets:
	$(PYTHON_EXE) tools/check_targets.py

clean:
	rm -rf build dist $(STAMP)
