"""Fast-call methods: arguments matched to names as for a def, defaults, the interpreter's
TypeErrors, and C++ errors leaving as Python exceptions; both ways of binding them."""
import pytest

from zyvratoolkit import _arrays_testing as at

BINDINGS = [at.FastCalls, at.FastDescriptors]


@pytest.fixture(params=BINDINGS, ids=["instance-method", "descriptor"])
def cls(request):
    return request.param


@pytest.mark.parametrize(
    "args, kwargs, want",
    [
        ((1,), {}, (1, "-", "-")),
        ((1, 2, 3), {}, (1, 2, 3)),
        ((), {"first": 1}, (1, "-", "-")),
        ((1,), {"third": 3}, (1, "-", 3)),
        ((), {"third": 3, "second": 2, "first": 1}, (1, 2, 3)),
        # Names made at run time are not the interned ones the parameters are matched to
        # first: they are matched by value.
        ((1,), {"".join(["th", "ird"]): 3, "".join(["sec", "ond"]): 2}, (1, 2, 3)),
    ],
)
def test_arguments_are_matched_as_for_a_def(cls, args, kwargs, want):
    obj = cls()
    got = obj.echo(*args, **kwargs)
    assert got[0] is obj
    assert got[1:] == want


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing 1 required positional argument: 'first'"),
        ((1, 2, 3, 4), {}, "takes from 2 to 4 positional arguments but 5 were given"),
        ((1,), {"fourth": 4}, "unexpected keyword argument 'fourth'"),
        ((1,), {"first": 1}, "multiple values for argument 'first'"),
        ((1,), {"".join(["fir", "st"]): 1}, "multiple values for argument 'first'"),
    ],
)
def test_bad_calls_raise_the_interpreters_type_error(cls, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        cls().echo(*args, **kwargs)


def test_numbers_take_defaults_and_convert(cls):
    obj = cls()
    assert obj.numbers() == (6, 0.5)
    assert obj.numbers(3, 2) == (3, 2.0)
    assert obj.numbers(scale=True) == (6, 1.0)


@pytest.mark.parametrize("args", [(6.5,), ("6",), (1, "x"), (1, None)])
def test_wrong_types_raise_type_error(cls, args):
    with pytest.raises(TypeError):
        cls().numbers(*args)


@pytest.mark.parametrize("n, error", [(-1, ValueError), (99, IndexError)])
def test_cpp_errors_leave_as_python_exceptions(cls, n, error):
    with pytest.raises(error):
        cls().numbers(n)


def test_a_python_error_in_an_argument_passes_unchanged(cls):
    class Bad:
        def __index__(self):
            raise KeyError("from __index__")

    with pytest.raises(KeyError, match="from __index__"):
        cls().numbers(Bad())


def test_instance_methods_accept_any_self_descriptors_only_their_class():
    assert at.FastCalls.echo(None, 1) == (None, 1, "-", "-")
    with pytest.raises(TypeError):
        at.FastDescriptors.echo(None, 1)


def test_methods_work_on_subclasses_and_keep_their_documentation(cls):
    sub = type("Sub", (cls,), {})()
    assert sub.echo(5)[1] == 5
    assert cls.echo.__doc__ == "echo(self, first, second=None, third=None)"
    assert cls.echo.__name__ == "echo"
