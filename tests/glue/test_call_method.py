"""A method called through the glue's call_method: found as obj.name finds it, with its
positional and keyword arguments, and its errors raised as they are."""
import pytest

from zyvratoolkit import _glue_testing as gt


class Box:
    def take(self, *args, **kwargs):
        return ("class", args, kwargs)


def test_positional_and_keyword_arguments_reach_the_method():
    box = Box()
    assert gt.call_method(box, "take") == ("class", (), {})
    assert gt.call_method(box, "take", (1, "two")) == ("class", (1, "two"), {})
    assert gt.call_method(box, "take", (1,), "window_in_seconds", 5) == (
        "class", (1,), {"window_in_seconds": 5})
    assert gt.call_method(box, "take", (), "data_1s", None) == ("class", (), {"data_1s": None})


def test_an_instance_binding_comes_before_the_class_method():
    box = Box()
    box.take = lambda *a, **k: ("instance", a, k)
    assert gt.call_method(box, "take", (3,), "x", 4) == ("instance", (3,), {"x": 4})


def test_builtin_and_module_methods():
    assert gt.call_method("a,b", "split", (",",)) == ["a", "b"]
    assert gt.call_method(" x ", "strip") == "x"
    assert gt.call_method({}, "get", ("k", 7)) == 7


@pytest.mark.parametrize("obj,name,args,keyword,error", [
    (Box(), "missing", (), None, AttributeError),
    ("text", "split", (), "nope", TypeError),
    (Box(), "take", tuple(range(8)), None, ValueError),  # more than it takes: length_error
])
def test_errors(obj, name, args, keyword, error):
    with pytest.raises(error):
        gt.call_method(obj, name, args, keyword, 1)


def test_errors_of_the_method_pass_through():
    class Failing:
        def run(self, x):
            raise KeyError(x)

    with pytest.raises(KeyError, match="7"):
        gt.call_method(Failing(), "run", (7,))
