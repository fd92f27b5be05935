# The walk every composite makes over its members' calls (member_walk.hpp),
# for the families of composites; no classes of its own. A long walk gives the
# interpreter lock away where the Python host is built
# (python_host/unlocked_wait.hpp).
kolvane_family(composites)
target_link_libraries(kolvane_composites PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_composites PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
