# User Python models, run by the embedded interpreter.
kolvane_engine_option(KOLVANE_WITH_PYTHON_MODELS "Models that run user Python code in an embedded interpreter")
kolvane_family(python_hosted NEEDS KOLVANE_WITH_PYTHON_MODELS EMBEDS_PYTHON LINK kolvane_python_host kolvane_data_store)
