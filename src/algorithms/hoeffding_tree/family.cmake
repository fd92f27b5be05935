# hoeffding_tree: always built, over the core. The split check of a very wide
# leaf gives the interpreter lock away where the Python host is built
# (python_host/unlocked_wait.hpp).
kolvane_family(hoeffding_tree)
target_link_libraries(kolvane_hoeffding_tree PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_hoeffding_tree PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
