"""What a call comes to, as the argument tables compare it with the numpy/scipy steps it stands
for: the built-in exception type it raises, or that it returns, with or without a
RuntimeWarning."""
import warnings


def builtin_type(error):
    """The built-in exception class an error is (numpy's UFuncTypeError is a TypeError)."""
    return next(c for c in type(error).__mro__ if c.__module__ == "builtins")


def outcome(call):
    with warnings.catch_warnings(record=True) as heard:
        warnings.simplefilter("always")
        try:
            call()
        except Exception as e:  # noqa: BLE001 - the type is the outcome
            return builtin_type(e).__name__
    return "returns" + (" with RuntimeWarning" if any(
        issubclass(w.category, RuntimeWarning) for w in heard) else "")
