"""The package's public callables by their parameters, as the argument tables discover them:
every public function, class and method, each object counted once, under the module that
defines it, with the parameter names of the signature line its documentation begins with."""
import importlib
import inspect
import pkgutil


def parameters(doc):
    """The parameter names of the signature line a documentation string begins with."""
    first = (doc or "").lstrip().split("\n", 1)[0]
    if "(" not in first or ")" not in first:
        return []
    inside = first[first.index("(") + 1:first.rindex(")")]
    return [p.split("=")[0].strip(" *") for p in inside.split(",") if p.strip()]


def public_callables_taking(names):
    """(module, name) of every public callable with one of `names` among its parameters; the
    module is named without the package prefix, a method as Class.method."""
    import zyvratoolkit

    found, seen = set(), set()
    module_names = sorted(
        m.name for m in pkgutil.walk_packages(zyvratoolkit.__path__, "zyvratoolkit.")
        if not any(part.startswith("_") for part in m.name.split(".")))
    modules = {}
    for name in module_names:
        modules[name] = importlib.import_module(name)
    for name, mod in modules.items():
        for attr, obj in vars(mod).items():
            if attr.startswith("_") or id(obj) in seen or not callable(obj):
                continue
            home = getattr(obj, "__module__", name)
            if home not in modules or inspect.ismodule(obj):
                continue
            seen.add(id(obj))
            short = home[len("zyvratoolkit."):]
            members = [(attr, obj)]
            if inspect.isclass(obj):
                members += [(attr + "." + k, getattr(obj, k)) for k in vars(obj)
                            if not k.startswith("_") or k == "__init__"]
            for qual, member in members:
                if set(names) & set(parameters(getattr(member, "__doc__", None))):
                    found.add((short, qual))
    return found
