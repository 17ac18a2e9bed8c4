# `make demo`, `make test` and `make bench` each set up what they need on a fresh
# Debian machine (system packages when run as root, a virtual environment in .venv,
# the package with its test extras, which compiles the C++), then run.
VENV   := .venv
PY     := $(VENV)/bin/python
PYTHON ?= python3
SYSTEM_PACKAGES := libeigen3-dev dbus-daemon ninja-build

.PHONY: system setup test demo bench clean

system:
	@if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	  need=""; for p in $(SYSTEM_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || need="$$need $$p"; done; \
	  if [ -n "$$need" ]; then \
	    apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$need; \
	  fi; \
	fi

setup: system
	@test -x $(PY) || $(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q '.[test]'

test: setup
	$(PY) -m pytest tests

demo: setup
	$(PY) tools/demo.py

bench: setup
	$(PY) bench/run_all.py

clean:
	rm -rf build dist
