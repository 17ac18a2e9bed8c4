# StreamingFLow is handed on from rawstream when it is first asked for, so importing the link
# or the recorder alone does not load the stream acquisition (and the filters it brings).


def __getattr__(name):
    if name == "StreamingFLow":
        from .rawstream import StreamingFLow

        return StreamingFLow
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + ["StreamingFLow"])
