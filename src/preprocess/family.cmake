# The preprocessors (stb decodes and resizes the images).
kolvane_family(preprocess LINK kolvane_stb)
