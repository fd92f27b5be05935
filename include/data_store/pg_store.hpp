#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <absl/status/statusor.h>
#include <boost/url/url.hpp>
#include <pqxx/pqxx>

#include "data_store/stored_records.hpp"

// The libpq key/value connection text of a database URL. Values that are
// empty or hold a blank, a quote or a backslash are quoted the libpq way.
std::string create_connection_string(const boost::urls::url& url);
std::string create_connection_string(const std::string_view& url_text);

// Pooled connections to the platform's PostgreSQL database, and the queries on
// its records. May be shared by threads. Every connection handle must be
// released before the store is destroyed.
class PostgresStore {
public:
    using ConnectionHandle = std::unique_ptr<pqxx::connection, std::function<void(pqxx::connection*)>>;

    // Opens the first connection; the database library's error propagates when
    // it cannot.
    explicit PostgresStore(const boost::urls::url& url);
    explicit PostgresStore(const std::string_view& url_text);
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    // A pooled connection (the oldest returned), or a new one when none is
    // idle; releasing the handle gives it back.
    ConnectionHandle get_conn();
    void return_conn(std::unique_ptr<pqxx::connection> connection);

    // SELECT columns FROM "table" WHERE, one "key=$n" per condition in key
    // order joined by AND; the condition values are bound as $1, $2, ... in
    // the same order.
    std::string sql_get_query(const std::map<std::string, std::string>& conditions, const std::string& columns,
                              const std::string& table);
    // The first row's bytea column `columns` as bytes; "" when there is no row.
    std::string get(const std::map<std::string, std::string>& conditions, const std::string& columns,
                    const std::string& table);
    bool exist(const std::map<std::string, std::string>& conditions, const std::string& columns,
               const std::string& table);

    // Stored Python objects, model versions and configurations.
    std::optional<PythonObject> get_python_object(const std::string_view& namespace_name,
                                                  const std::string_view& venv_name,
                                                  const std::string_view& object_name);
    void set_model(const std::string& model_name, const std::string& version_name, const long& model_size);
    absl::StatusOr<std::string> get_latest_model_version(const std::string& model_name);
    std::string get_model_config_json(const std::string& namespace_name, const std::string& model_name);
    std::string get_drift_config_json(const std::string& namespace_name, const std::string& drift_config_id);

    // Users, namespaces and API keys.
    std::optional<UserInDB> get_user(const std::string& username);
    std::optional<UserInDB> get_user_for_active_api_key(const std::string_view& api_key);
    bool has_access_to_namespace(const UserInDB& user, const std::string_view& namespace_name);
    // The user of the first row of a result that has at least one row.
    UserInDB _get_user_from_q_result(pqxx::result& result);

private:
    std::string connection_string;
    std::deque<std::unique_ptr<pqxx::connection>> pool;
    std::mutex pool_mutex;
};
