# samplers: always built, over the core. A long run of repeats gives the
# interpreter lock away where the Python host is built (python_host/unlocked_wait.hpp).
kolvane_family(samplers)
target_link_libraries(kolvane_samplers PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_samplers PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
