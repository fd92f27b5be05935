"""Kolvane: an engine for online (streaming) machine learning.

Import ``kolvane_bindings.pellary`` (records and results) before passing
records to ``kolvane_bindings.tarvel`` (models).
"""
