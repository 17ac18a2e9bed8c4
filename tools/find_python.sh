#!/bin/sh
# Prints the full path of the Python interpreter named by $1 (a command such as python3.9 or
# a path). A pyenv shim answers only for the versions pyenv has selected, so a name of the
# form pythonX.Y that does not run is looked up among pyenv's installed versions (the newest
# X.Y.*). Prints the name unchanged when nothing runs, so that the caller's own error names it.
name=${1:-python3}
if exe=$("$name" -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -n "$exe" ]; then
    echo "$exe"
    exit 0
fi
base=${name##*/}
version=${base#python}
root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
if [ -d "$root/versions" ]; then
    for dir in $(ls -d "$root/versions/$version".* 2>/dev/null | sort -t. -k3 -n -r); do
        if [ -x "$dir/bin/python$version" ] && "$dir/bin/python$version" -c '' 2>/dev/null; then
            echo "$dir/bin/python$version"
            exit 0
        fi
    done
fi
echo "$name"
