# The stores: PostgreSQL and S3-compatible object stores. They wait for their
# servers without the interpreter lock where the Python host is built
# (python_host/unlocked_wait.hpp).
kolvane_family(data_store LINK CURL::libcurl absl::status absl::statusor)
target_link_libraries(kolvane_data_store PRIVATE $<TARGET_NAME_IF_EXISTS:kolvane_python_host>)
target_compile_definitions(kolvane_data_store PRIVATE $<$<TARGET_EXISTS:kolvane_python_host>:KOLVANE_PYTHON_HOST=1>)
