# The REST and gRPC clients. They wait for their servers without the
# interpreter lock where the Python host is built (python_host/unlocked_wait.hpp).
kolvane_family(remote LINK CURL::libcurl)
target_link_libraries(kolvane_remote PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_remote PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
