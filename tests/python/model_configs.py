"""The two JSON texts a model is built from: the model list and the record layout."""
import json


def configs(*nodes):
    return json.dumps({"modelConfigs": list(nodes)})


def layout(numerical=(), categorical=(), textual=(), imaginal=()):
    return json.dumps({"numerical": list(numerical), "categorical": list(categorical),
                       "textual": list(textual), "imaginal": list(imaginal)})
