"""The package as a user meets it: documented, typed, and installable with
the one command the README gives."""

import ast
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import vesk
from conftest import BUILD, ROOT

PUBLIC = ["palette", "reduce", "replace", "despeckle", "smooth", "run", "default_steps"]


def test_docstrings_and_stubs_match_the_functions():
    assert vesk.__doc__ and "numpy" in vesk.__doc__
    stub = ast.parse((pathlib.Path(vesk.__file__).parent / "__init__.pyi").read_text())
    stubs = {f.name: f for f in stub.body if isinstance(f, ast.FunctionDef)}
    for name in PUBLIC:
        function = getattr(vesk, name)
        assert function.__doc__ and len(function.__doc__) > 40, name
        args = stubs[name].args
        names = [a.arg for a in args.args + args.kwonlyargs]
        assert names == list(inspect.signature(function).parameters), name


def test_install_into_a_prefix(tmp_path):
    # The README's command, into a temporary prefix instead of ~/.local.
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True,
                   capture_output=True, timeout=120)
    site = next(prefix.glob("lib/python3*/site-packages"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    code = ("import numpy, vesk; print(vesk.__file__); "
            "print(vesk.reduce(numpy.zeros((8, 8, 3), numpy.uint8)).shape)")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          cwd=tmp_path, timeout=60)
    assert done.returncode == 0, done.stderr
    where, shape = done.stdout.split("\n")[:2]
    assert where.startswith(str(site)) and shape == "(8, 8, 3)"
