# bandits: always built, over the core. A selection over very many children
# gives the interpreter lock away while it walks them, where the Python host is
# built (python_host/unlocked_wait.hpp).
kolvane_family(bandits)
target_link_libraries(kolvane_bandits PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_bandits PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
