"""The two JSON texts a model is built from: the model list and the record layout."""
import json


def configs(*nodes):
    return json.dumps({"modelConfigs": list(nodes)})


def layout(numerical=(), categorical=(), textual=(), imaginal=()):
    return json.dumps({"numerical": list(numerical), "categorical": list(categorical),
                       "textual": list(textual), "imaginal": list(imaginal)})


def node(algorithm, member=None, **settings):
    """One entry of the model list: its algorithm and, under `member`, its settings."""
    entry = {"algorithm": algorithm}
    if member:
        entry[member] = settings
    return entry


def preprocessor(name, **settings):
    return node("PreProcessor", "preprocessorConfig", preprocessorName=name, **settings)
