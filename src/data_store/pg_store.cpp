/*
 * Reads and writes the PostgreSQL tables behind stored objects, models, configurations, users and
 * API keys. A query method builds its SQL, borrows a connection with get_conn, runs the statement
 * with bound values and decodes the result; the handle's deleter puts the connection back into the
 * pool, which pool_mutex guards. Queries run inside guarded, which drops the interpreter lock and
 * rewraps exceptions, except in get_latest_model_version, which reports failures as statuses.
 * sql_get_query and condition_values have to be given the same map, since its key order is what
 * ties a value to its placeholder.
 */
#include "data_store/pg_store.hpp"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/diagnostics.hpp"
#include "data_store/auth.hpp"
#include "python_host/unlocked_wait.hpp"

namespace {

// A connection-string value as libpq reads it back: verbatim when it is a
// plain word, otherwise in single quotes with \ and ' escaped.
std::string conninfo_value(const std::string& value) {
    // 5432 passes as it is, pa's becomes 'pa\'s', and an empty value becomes ''. The empty case
    // needs its quotes, since libpq skips blanks after = and would take the next keyword for the
    // value.
    if (!value.empty() && value.find_first_of(" \t\n\r\f\v'\\") == std::string::npos) return value;
    std::string quoted = "'";
    for (const char ch : value) {
        if (ch == '\\' || ch == '\'') quoted.push_back('\\');
        quoted.push_back(ch);
    }
    quoted.push_back('\'');
    return quoted;
}

// Runs `sql` with `values` bound as $1, $2, ... in order.
pqxx::result exec_with_values(pqxx::transaction_base& tx, const std::string& sql,
                              const std::vector<std::string>& values) {
#if PQXX_VERSION_MAJOR >= 7
    // libpqxx 7 binds a run-time list through its parameter list.
    pqxx::params bound;
    for (const std::string& value : values) bound.append(value);
    return tx.exec_params(sql, bound);
#else
    return tx.exec_params(sql, pqxx::prepare::make_dynamic_params(values));
#endif
}

// The condition values in key order, the order of the $n of sql_get_query.
std::vector<std::string> condition_values(const std::map<std::string, std::string>& conditions) {
    std::vector<std::string> values;
    values.reserve(conditions.size());
    for (const auto& [key, value] : conditions) values.push_back(value);
    return values;
}

// Runs `steps`; any std::exception they throw becomes a std::runtime_error
// with the message prefix. They talk to the database without the interpreter
// lock, so they touch no Python object.
template <class Steps>
auto guarded(std::string_view prefix, Steps&& steps) -> decltype(steps()) {
    try {
        // Destroyed on leaving the try block, after the locals of steps, so the connection is back
        // in the pool before the interpreter lock is retaken, and the handler below already runs
        // with the lock held.
        ko::python::UnlockedWait unlocked;
        return steps();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(prefix) + e.what());
    }
}

constexpr std::string_view kGetError = "Error while getting value: ";
constexpr std::string_view kSetError = "Error while setting value: ";

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The bytes of a bytea field in PostgreSQL's hex form; a null field fails
// with the database library's null conversion error.
std::string bytea_bytes(const pqxx::field& field) {
    const std::string text = field.as<std::string>();
    // The text is \x and then two digits per byte, so its length is even, and an empty bytea is
    // just \x and yields an empty string.
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0)
        throw pqxx::conversion_error("Field is not a bytea value in hex form");
    std::string bytes;
    bytes.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) throw pqxx::conversion_error("Field is not a bytea value in hex form");
        // For \x4a6f the first pair gives 4 * 16 + 10 = 74 and the second 6 * 16 + 15 = 111, the
        // bytes of Jo.
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

// Reads one column of a user row; a null column is logged and refused.
pqxx::field user_column(const pqxx::row& row, const char* name) {
    pqxx::field field = row[name];
    if (field.is_null()) {
        const std::string message = std::string("Column \"") + name + "\" is null";
        ko::diag::line(ko::diag::Channel::err, message);
        throw std::runtime_error(message);
    }
    return field;
}

}  // namespace

// ---- connection string -------------------------------------------------------------

std::string create_connection_string(const boost::urls::url& url) {
    const std::string user = url.user();
    const std::string password = url.password();
    const std::string path = url.path();
    const std::string host = url.host();
    const std::string port(url.port());
    // Drops the leading slash: /app gives app. The path must not be empty, because substr(1) on an
    // empty string throws std::out_of_range.
    const std::string database = path.substr(1);
    return "host=" + conninfo_value(host) + " port=" + conninfo_value(port) + " dbname=" + conninfo_value(database) +
           " user=" + conninfo_value(user) + " password=" + conninfo_value(password);
}

std::string create_connection_string(const std::string_view& url_text) {
    return create_connection_string(boost::urls::url(boost::urls::parse_uri_reference(url_text).value()));
}

// ---- the pool ----------------------------------------------------------------------

namespace {

std::unique_ptr<pqxx::connection> open_first(const std::string& connection_string) {
    ko::python::UnlockedWait unlocked;
    auto connection = std::make_unique<pqxx::connection>(connection_string);
    if (!connection->is_open()) throw std::runtime_error("Failed to connect to PostgreSQL database");
    return connection;
}

}  // namespace

PostgresStore::PostgresStore(const boost::urls::url& url) : connection_string(create_connection_string(url)) {
    auto first = open_first(connection_string);
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(first));
}

PostgresStore::PostgresStore(const std::string_view& url_text)
    : connection_string(create_connection_string(url_text)) {
    auto first = open_first(connection_string);
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(first));
}

// Hands out an idle connection or opens a new one when none is idle, so a caller does not wait for
// another to finish and the pool grows to the largest number in use at once.
PostgresStore::ConnectionHandle PostgresStore::get_conn() {
    std::unique_ptr<pqxx::connection> connection;
    {
        std::unique_lock lock(pool_mutex);
        if (!pool.empty()) {
            connection = std::move(pool.front());
            pool.pop_front();
        }
    }
    // Connecting happens after the mutex is released, so a slow connect does not hold up threads
    // that take or return pooled connections.
    if (!connection) connection = std::make_unique<pqxx::connection>(connection_string);
    // The handle owns the connection from here on, and its deleter calls back into this store, so
    // the store has to outlive the handles it gives out.
    return ConnectionHandle(connection.release(), [this](pqxx::connection* c) {
        return_conn(std::unique_ptr<pqxx::connection>(c));
    });
}

void PostgresStore::return_conn(std::unique_ptr<pqxx::connection> connection) {
    std::lock_guard lock(pool_mutex);
    pool.push_back(std::move(connection));
}

// ---- generic queries ---------------------------------------------------------------

std::string PostgresStore::sql_get_query(const std::map<std::string, std::string>& conditions,
                                         const std::string& columns, const std::string& table) {
    // Columns, table name and condition keys become part of the SQL text as they stand; just the
    // condition values travel as parameters.
    std::string sql = "SELECT " + columns + " FROM \"" + table + "\"";
    sql += " WHERE ";
    std::size_t n = 0;
    for (const auto& condition : conditions) sql += " " + condition.first + "=$" + std::to_string(++n) + " AND ";
    // Cuts the last AND with its trailing space, so one condition on model_name ends the text in
    // model_name=$1 and a space. At least one condition is needed, because without one the cut
    // would eat into the word WHERE.
    sql.erase(sql.size() - 4);
    return sql;
}

std::string PostgresStore::get(const std::map<std::string, std::string>& conditions, const std::string& columns,
                               const std::string& table) {
    return guarded(kGetError, [&] {
        auto conn = get_conn();
        // Declared after conn so that it is destroyed first: the transaction object is gone before
        // the connection goes back to the pool.
        pqxx::nontransaction tx(*conn);
        const pqxx::result result = exec_with_values(tx, sql_get_query(conditions, columns, table),
                                                     condition_values(conditions));
        tx.commit();
        // An absent row and a stored empty value both give an empty string; exist tells the two
        // apart.
        if (result.empty()) return std::string();
        // columns doubles as the name of the result column, so it has to name exactly one column,
        // of type bytea.
        return bytea_bytes(result[0][columns]);
    });
}

bool PostgresStore::exist(const std::map<std::string, std::string>& conditions, const std::string& columns,
                          const std::string& table) {
    return guarded(kGetError, [&] {
        auto conn = get_conn();
        pqxx::nontransaction tx(*conn);
        const pqxx::result result = exec_with_values(tx, sql_get_query(conditions, columns, table),
                                                     condition_values(conditions));
        tx.commit();
        return !result.empty();
    });
}

// ---- stored Python objects, models and configurations ------------------------------

std::optional<PythonObject> PostgresStore::get_python_object(const std::string_view& namespace_name,
                                                             const std::string_view& venv_name,
                                                             const std::string_view& object_name) {
    // The inner query turns the virtual environment's name into its id within the same namespace.
    // If there is no such environment the comparison is with NULL, which matches no row, and the
    // caller gets an empty optional.
    static const std::string kSql =
        "\n      WITH VenvMatch AS (\n        SELECT id\n        FROM virtual_envs\n"
        "        WHERE name = $3 AND namespace = $2\n      )\n"
        "      SELECT name, user_id, namespace, venv, type, object\n      FROM python_objects\n"
        "      WHERE name = $1 AND namespace = $2 AND venv = (SELECT id FROM VenvMatch)\n    ";
    const pqxx::result result = guarded(kGetError, [&] {
        auto conn = get_conn();
        pqxx::nontransaction tx(*conn);
        // Bound as object, namespace, environment to fit $1, $2 and $3, which is not the order of
        // the method's arguments.
        pqxx::result r = exec_with_values(
            tx, kSql, {std::string(object_name), std::string(namespace_name), std::string(venv_name)});
        tx.commit();
        return r;
    });
    if (result.empty()) return std::nullopt;

    // The result holds its own copy of the rows, so it can be read after the connection has gone
    // back. Decoding runs outside guarded, so an exception from here on carries no kGetError
    // prefix.
    const pqxx::row row = result[0];
    PythonObject object;
    object.object = bytea_bytes(row["object"]);
    object.name = row["name"].as<std::string>();
    object.namespace_name = row["namespace"].as<std::string>();
    // This is the id stored in the venv column, not the name the caller passed.
    object.venv = row["venv"].as<std::string>();
    const std::string type = row["type"].as<std::string>();
    if (type == "class") {
        object.type = PythonObjectType::Class;
    } else if (type == "module") {
        object.type = PythonObjectType::Module;
    } else {
        throw std::runtime_error("Invalid PythonObjectType");
    }
    return object;
}

void PostgresStore::set_model(const std::string& model_name, const std::string& version_name,
                              const long& model_size) {
    // Storing the same model and version again changes just model_size. The statement leaves
    // created_at alone, which get_latest_model_version sorts by, so a new size does not make an
    // old version the latest.
    static const std::string kSql =
        "\n      INSERT INTO pg_model_store (model_name, version_name, model_size)\n"
        "      VALUES ($1, $2, $3)\n      ON CONFLICT (model_name, version_name) DO UPDATE\n"
        "      SET model_size = EXCLUDED.model_size\n    ";
    guarded(kSetError, [&] {
        auto conn = get_conn();
        pqxx::work tx(*conn);
        exec_with_values(tx, kSql, {model_name, version_name, std::to_string(model_size)});
        tx.commit();
    });
}

absl::StatusOr<std::string> PostgresStore::get_latest_model_version(const std::string& model_name) {
    try {
        ko::python::UnlockedWait unlocked;
        const std::map<std::string, std::string> conditions = {{"model_name", model_name}};
        auto conn = get_conn();
        pqxx::nontransaction tx(*conn);
        const pqxx::result result =
            exec_with_values(tx, sql_get_query(conditions, "version_name", "pg_model_store") +
                                     " ORDER BY created_at DESC",
                             condition_values(conditions));
        tx.commit();
        if (result.empty()) return absl::NotFoundError("Model " + model_name + "not found.");
        return result[0]["version_name"].as<std::string>();
    } catch (const std::exception& e) {
        return absl::UnknownError(std::string(kGetError) + e.what());
    }
}

namespace {

// Reads the column as text, unlike PostgresStore::get, which decodes bytea. A missing row gives an
// empty string, while a null column fails in the conversion and surfaces as a prefixed
// std::runtime_error.
std::string process_config(PostgresStore& store, const std::map<std::string, std::string>& conditions,
                           const std::string& table) {
    return guarded(kGetError, [&] {
        auto conn = store.get_conn();
        pqxx::nontransaction tx(*conn);
        const pqxx::result result = exec_with_values(tx, store.sql_get_query(conditions, "process_config", table),
                                                     condition_values(conditions));
        tx.commit();
        if (result.empty()) return std::string();
        return result[0]["process_config"].as<std::string>();
    });
}

}  // namespace

std::string PostgresStore::get_model_config_json(const std::string& namespace_name, const std::string& model_name) {
    // The map sorts its keys, so model_name becomes $1 and namespace $2 although they are written
    // the other way round.
    return process_config(*this, {{"namespace", namespace_name}, {"model_name", model_name}},
                          "model_metadata_table");
}

std::string PostgresStore::get_drift_config_json(const std::string& namespace_name,
                                                 const std::string& drift_config_id) {
    return process_config(*this, {{"namespace", namespace_name}, {"id", drift_config_id}}, "drift_configs");
}

// ---- users, namespaces and API keys ------------------------------------------------

UserInDB PostgresStore::_get_user_from_q_result(pqxx::result& result) {
    // The caller has to make sure that there is a row. The columns named here are tested for null
    // before the first conversion, so an incomplete user row is refused as a whole.
    const pqxx::row row = result[0];
    const pqxx::field id = user_column(row, "id");
    const pqxx::field username = user_column(row, "username");
    const pqxx::field email = user_column(row, "email");
    // Required to be present, but its value is not copied into the returned user.
    user_column(row, "hashed_password");
    const pqxx::field cutoff = user_column(row, "token_expiry_cutoff");
    const pqxx::field state = user_column(row, "state");

    UserInDB user;
    user.id = id.as<std::int32_t>();
    user.username = username.as<std::string>();
    user.email = email.as<std::string>();
    user.token_expiry_cutoff = cutoff.as<std::int64_t>();
    user.state = parse_user_state(state.as<std::string>());
    return user;
}

std::optional<UserInDB> PostgresStore::get_user(const std::string& username) {
    return guarded(kGetError, [&]() -> std::optional<UserInDB> {
        const std::map<std::string, std::string> conditions = {{"username", username}};
        auto conn = get_conn();
        pqxx::nontransaction tx(*conn);
        pqxx::result result =
            exec_with_values(tx, sql_get_query(conditions, "*", "users"), condition_values(conditions));
        tx.commit();
        if (result.empty()) return std::nullopt;
        return _get_user_from_q_result(result);
    });
}

std::optional<UserInDB> PostgresStore::get_user_for_active_api_key(const std::string_view& api_key) {
    static const std::string kSql =
        "\n      SELECT u.id, u.username, u.email, u.hashed_password, u.token_expiry_cutoff, u.state\n"
        "      FROM users u\n      JOIN api_keys k ON u.id = k.user_id\n"
        "      WHERE k.hashed_key = $1 AND k.revoked_at IS NULL\n"
        "          AND (k.expire_at > NOW() OR k.expire_at IS NULL)\n    ";
    pqxx::result result = guarded(kGetError, [&] {
        auto conn = get_conn();
        pqxx::nontransaction tx(*conn);
        // The table is searched by digest, so the key itself is not sent to the database.
        const std::string digest = ko::auth::sha256Hex(api_key);
        pqxx::result r = exec_with_values(tx, kSql, {digest});
        tx.commit();
        return r;
    });
    if (result.empty()) return std::nullopt;
    return _get_user_from_q_result(result);
}

bool PostgresStore::has_access_to_namespace(const UserInDB& user, const std::string_view& namespace_name) {
    // The owner and the members of shared_with pass, with the user id bound once and used twice. A
    // null shared_with leaves just the owner, and a namespace that does not exist gives false like
    // one without access.
    static const std::string kSql =
        "\n        SELECT name FROM namespaces\n"
        "        WHERE name = $1 AND (owner_id = $2 OR $2 = ANY(shared_with))\n    ";
    return guarded(kGetError, [&] {
        auto conn = get_conn();
        pqxx::nontransaction tx(*conn);
        const pqxx::result result = exec_with_values(tx, kSql, {std::string(namespace_name), std::to_string(user.id)});
        tx.commit();
        return !result.empty();
    });
}
