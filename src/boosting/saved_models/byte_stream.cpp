/*
 * Turns numbers, strings, vectors and matrices into one flat byte string and back. Multi-byte
 * numbers pass through u8 on writing, and variable-length values carry a 64-bit count in front.
 * The reader moves a single position through a view it does not own, so the viewed bytes must
 * outlive it and reads must follow the order of the writes: nothing at this level marks which type
 * comes next. Failed checks throw std::invalid_argument.
 */
#include "boosting/saved_models/byte_stream.hpp"

#include <cstring>
#include <stdexcept>

namespace tessel {

void ByteWriter::u32(uint32_t v) {
  // Shifting the value, not copying its memory, gives the same bytes on every host: 0x01020304 is
  // written as 04 03 02 01.
  for (int b = 0; b < 4; ++b) u8(static_cast<uint8_t>(v >> (8 * b)));
}

void ByteWriter::u64(uint64_t v) {
  for (int b = 0; b < 8; ++b) u8(static_cast<uint8_t>(v >> (8 * b)));
}

void ByteWriter::f64(double v) {
  uint64_t bits;
  // Copies the bit pattern, so -0.0 and infinities come back exactly, without the aliasing trouble
  // of a pointer cast.
  std::memcpy(&bits, &v, sizeof bits);
  u64(bits);
}

// Writes no length, so the reader has to know the size; text puts one in front.
void ByteWriter::bytes(std::string_view s) { out_.append(s.data(), s.size()); }

void ByteWriter::text(const std::string& s) {
  u64(s.size());
  bytes(s);
}

void ByteWriter::doubles(const std::vector<double>& v) {
  u64(v.size());
  for (double x : v) f64(x);
}

void ByteWriter::ints(const std::vector<int>& v) {
  u64(v.size());
  for (int x : v) i32(x);
}

void ByteWriter::vector(const Eigen::VectorXd& v) {
  u64(static_cast<uint64_t>(v.size()));
  for (Eigen::Index i = 0; i < v.size(); ++i) f64(v[i]);
}

void ByteWriter::vector(const Eigen::VectorXi& v) {
  u64(static_cast<uint64_t>(v.size()));
  for (Eigen::Index i = 0; i < v.size(); ++i) i32(v[i]);
}

void ByteWriter::matrix(const Eigen::MatrixXd& m) {
  u64(static_cast<uint64_t>(m.rows()));
  u64(static_cast<uint64_t>(m.cols()));
  // Walks Eigen's storage, which is column by column for MatrixXd: the rows (1, 2) and (3, 4) are
  // written as 1, 3, 2, 4. ByteReader::matrix fills its storage in the same order.
  for (Eigen::Index i = 0; i < m.size(); ++i) f64(m.data()[i]);
}

void ByteReader::need(std::size_t n) {
  // Compares with the bytes left because pos_ + n could wrap for a huge n. The position never
  // passes the end, so remaining() cannot wrap either.
  if (n > remaining()) {
    throw std::invalid_argument("Saved model is truncated: needed " + std::to_string(n) +
                                " more bytes at offset " + std::to_string(pos_) + " but only " +
                                std::to_string(remaining()) + " remain");
  }
}

uint8_t ByteReader::u8() {
  need(1);
  return static_cast<uint8_t>(in_[pos_++]);
}

uint32_t ByteReader::u32() {
  // One check for all four bytes, so a short payload throws before the position moves.
  need(4);
  uint32_t v = 0;
  for (int b = 0; b < 4; ++b)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in_[pos_++])) << (8 * b);
  return v;
}

uint64_t ByteReader::u64() {
  need(8);
  // Each char goes through uint8_t first: where char is signed, a byte of 0xff would otherwise
  // widen to all ones and overwrite the higher bytes.
  uint64_t v = 0;
  for (int b = 0; b < 8; ++b)
    v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[pos_++])) << (8 * b);
  return v;
}

double ByteReader::f64() {
  const uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

bool ByteReader::boolean() {
  const uint8_t v = u8();
  // Any byte but 0 or 1 is refused, not read as true. u8 has already moved on, hence pos_ - 1 in
  // the message.
  if (v > 1) {
    throw std::invalid_argument("Saved model is corrupted: invalid boolean at offset " +
                                std::to_string(pos_ - 1));
  }
  return v == 1;
}

// Returns a view into the input, not a copy; text makes the copy.
std::string_view ByteReader::bytes(std::size_t n) {
  need(n);
  const std::string_view s = in_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::size_t ByteReader::count(std::size_t item_size, const char* what) {
  const uint64_t n = u64();
  // Dividing avoids the overflow that n * item_size could hit: 20 bytes left hold at most 2 items
  // of 8 bytes.
  if (item_size > 0 && n > remaining() / item_size) {
    throw std::invalid_argument(std::string("Saved model is corrupted: ") + what + " count " +
                                std::to_string(n) + " exceeds the payload");
  }
  return static_cast<std::size_t>(n);
}

std::string ByteReader::text() {
  const std::size_t n = count(1, "text length");
  return std::string(bytes(n));
}

std::vector<double> ByteReader::doubles() {
  // count throws before the vector is allocated, and item size 8 matches what each f64 below
  // consumes.
  std::vector<double> v(count(8, "value"));
  for (double& x : v) x = f64();
  return v;
}

std::vector<int> ByteReader::ints() {
  std::vector<int> v(count(4, "index"));
  for (int& x : v) x = i32();
  return v;
}

Eigen::VectorXd ByteReader::vector_d() {
  Eigen::VectorXd v(static_cast<Eigen::Index>(count(8, "vector entry")));
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = f64();
  return v;
}

Eigen::VectorXi ByteReader::vector_i() {
  Eigen::VectorXi v(static_cast<Eigen::Index>(count(4, "vector entry")));
  for (Eigen::Index i = 0; i < v.size(); ++i) v[i] = i32();
  return v;
}

Eigen::MatrixXd ByteReader::matrix() {
  const uint64_t rows = u64();
  const uint64_t cols = u64();
  constexpr uint64_t kMaxExtent = 0x7fffffff;  // every shape here fits a 32-bit row or column count
  if (rows > kMaxExtent || cols > kMaxExtent) {
    throw std::invalid_argument("Saved model is corrupted: matrix shape " + std::to_string(rows) +
                                " x " + std::to_string(cols) + " is out of range");
  }
  // Checked by division so that a huge rows x cols cannot wrap around.
  const uint64_t cells_left = remaining() / 8;
  // The rows > 0 test also guards the division. With 80 bytes left there is room for 10 cells, so
  // 3 rows allow 3 columns and a fourth is refused.
  if (rows > 0 && cols > cells_left / rows) {
    throw std::invalid_argument("Saved model is corrupted: a " + std::to_string(rows) + " x " +
                                std::to_string(cols) + " matrix exceeds the payload");
  }
  Eigen::MatrixXd m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(cols));
  for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = f64();
  return m;
}

}  // namespace tessel
