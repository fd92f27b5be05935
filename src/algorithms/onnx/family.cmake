# ONNX models over ONNX Runtime, through its Python interface in the process's interpreter.
kolvane_engine_option(KOLVANE_WITH_ONNXRUNTIME "ONNX models over ONNX Runtime")
kolvane_family(onnx NEEDS KOLVANE_WITH_ONNXRUNTIME EMBEDS_PYTHON LINK kolvane_python_host kolvane_data_store)
