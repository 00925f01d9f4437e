// Little-endian byte streams for saved models. The reader trusts nothing: every
// read checks the bytes left, and every count is checked against them before
// anything is allocated, so a hostile payload can neither overrun nor balloon.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

class ByteWriter {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(uint32_t v);
  void u64(uint64_t v);
  void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
  void f64(double v);
  void boolean(bool v) { u8(v ? 1 : 0); }
  void bytes(std::string_view s);
  void text(const std::string& s);
  void doubles(const std::vector<double>& v);
  void ints(const std::vector<int>& v);
  void vector(const Eigen::VectorXd& v);
  void vector(const Eigen::VectorXi& v);
  void matrix(const Eigen::MatrixXd& m);

  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view in) : in_(in) {}

  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  double f64();
  bool boolean();
  std::string_view bytes(std::size_t n);
  std::string text();
  std::vector<double> doubles();
  std::vector<int> ints();
  Eigen::VectorXd vector_d();
  Eigen::VectorXi vector_i();
  Eigen::MatrixXd matrix();
  // A count of items of item_size bytes each, no more than the bytes left can hold.
  std::size_t count(std::size_t item_size, const char* what);

  std::size_t remaining() const { return in_.size() - pos_; }

 private:
  void need(std::size_t n);

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace tessel
