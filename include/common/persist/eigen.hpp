#pragma once

// Eigen matrices and vectors of floats as stored members. Include this header
// only where a class stores one, so that Eigen stays out of the widely
// included persistence headers.
//
// Every such member is stored the same way: as a string holding one complete
// root buffer of EigenMatrixRecord (its entries column after column, then its
// shape). A loaded record must hold rows x cols entries, and a vector its one
// dimension (1 row for a row vector, 1 column for a column vector); anything
// else is refused as a damaged buffer.
//
// A plain Eigen::Matrix member is stored through the conversion below. Eigen's
// own == must not meet matrices of different shapes, so a class whose equality
// is member-wise (ko::Persisted) wraps the member in StoredEigen, which is
// stored alike and compares shapes first.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "common/persist/persist.hpp"

namespace ko::persist {

// One matrix as stored: its entries in column-major order and its shape.
struct EigenMatrixRecord {
    std::vector<float> data;
    int64_t rows = 0;
    int64_t cols = 0;
    KO_PERSIST_MEMBERS(&EigenMatrixRecord::data, &EigenMatrixRecord::rows, &EigenMatrixRecord::cols);
};

// A matrix (or vector) M whose == checks the shapes before the entries
// (floats as floats), for member-wise equality.
template <class M>
struct StoredEigen {
    M value;
    bool operator==(const StoredEigen& o) const {
        return value.rows() == o.value.rows() && value.cols() == o.value.cols() && value == o.value;
    }
};

template <int Rows, int Cols, int Options, int MaxRows, int MaxCols>
struct stored_as<Eigen::Matrix<float, Rows, Cols, Options, MaxRows, MaxCols>> {
    using M = Eigen::Matrix<float, Rows, Cols, Options, MaxRows, MaxCols>;
    static_assert(!(Options & Eigen::RowMajor) || Rows == 1 || Cols == 1,
                  "the stored entries are column-major: store a column-major matrix");
    using type = std::string;

    static std::string to_stored(const M& m) {
        EigenMatrixRecord record;
        record.data.assign(m.data(), m.data() + m.size());
        record.rows = m.rows();
        record.cols = m.cols();
        return to_bytes(record);
    }
    static void from_stored(std::string&& stored, M& m) {
        EigenMatrixRecord record;
        load_into(stored, record);
        constexpr int64_t largest = std::numeric_limits<int32_t>::max();
        if (record.rows < 0 || record.cols < 0 || record.rows > largest || record.cols > largest ||
            (record.rows != 0 && record.cols > static_cast<int64_t>(record.data.size()) / record.rows) ||
            static_cast<std::size_t>(record.rows * record.cols) != record.data.size())
            throw std::runtime_error("a stored matrix whose entries do not fill its shape");
        if constexpr (Rows == 1) {
            if (record.rows != 1) throw std::runtime_error("a stored row vector of several rows");
        } else if constexpr (Cols == 1) {
            if (record.cols != 1) throw std::runtime_error("a stored column vector of several columns");
        }
        m = Eigen::Map<const M>(record.data.data(), record.rows, record.cols);
    }
};

template <class M>
struct stored_as<StoredEigen<M>> {
    using type = std::string;
    static std::string to_stored(const StoredEigen<M>& m) { return stored_as<M>::to_stored(m.value); }
    static void from_stored(std::string&& stored, StoredEigen<M>& m) {
        stored_as<M>::from_stored(std::move(stored), m.value);
    }
};

}  // namespace ko::persist
