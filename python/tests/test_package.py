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
from conftest import BUILD, ROOT, oriented_jpeg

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


@pytest.mark.parametrize("name", ["coffee.png", "oriented.jpg"])
def test_pil_example_writes_what_the_tool_writes(tool, tmp_path, name):
    from PIL import Image
    import numpy as np
    photo = (oriented_jpeg(tmp_path / name) if name == "oriented.jpg"
             else ROOT / "examples" / "photos" / name)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "pil_flat.py"), str(photo),
                           str(tmp_path / "py.png")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("8 colours; background")
    subprocess.run([str(tool), "run", str(photo), str(tmp_path / "tool.png")], check=True,
                   timeout=60)
    with Image.open(tmp_path / "py.png") as a, Image.open(tmp_path / "tool.png") as b, \
            Image.open(photo) as source:
        if name == "oriented.jpg":  # turned: the stored width is the height
            assert b.size == (source.height, source.width)
        np.testing.assert_array_equal(np.asarray(a.convert("RGB")), np.asarray(b.convert("RGB")))


def test_readme_example_runs(tmp_path):
    text = (ROOT / "README.md").read_text()
    section = text[text.index("## Python"):]
    code = section[section.index("```python\n") + 10:]
    code = code[:code.index("```")]
    assert len(code.strip().splitlines()) <= 10
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(vesk.__file__).parents[1]))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "coffee-flat.png").exists()
