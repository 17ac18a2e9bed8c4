from fixtures.focus_models import (calculator, focus, focus_resources,  # noqa: F401
                                   focus_standins, private_tmp)
