"""Demo of the main job. The models arrive in a later step; until then this
only shows the record and result types."""
from kolvane_bindings import pellary

record = pellary.InputData.random()
print("a random record:", [round(v, 3) for v in record.numeric])
result = pellary.OutputData.random()
print("a result: score", result.score(), "predicted class", result.predicted_class())
print("The streaming demo (Hoeffding tree, half-space trees) arrives with the first models.")
