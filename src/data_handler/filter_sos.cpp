/*
 * Designs Butterworth and notch filters as lists of second-order sections and runs them
 * zero-phase. design_butterworth builds analog prototype poles, reshapes them for a low, high,
 * pass or stop band, and maps them to digital with the bilinear transform on frequencies
 * normalised to fs = 2. zpk_to_sos then pairs each pole with its nearest zero into sections and
 * folds the gain into the first section. sosfiltfilt odd-extends the signal by padlen on each side
 * and seeds each pass with sosfilt_zi's steady state scaled by the edge sample. It runs the
 * cascade forward, then backward over the same buffer, and returns the middle. A thread-local
 * workspace is reused between calls and dropped once it grows past kKeptWorkspace.
 */
#include "data_handler/filter_sos.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numeric>

#include <fmt/format.h>

namespace vx_dodo_sdk::data_handler {
namespace {

constexpr double kPi = 3.141592653589793;
// Largest per-thread zero-phase workspace kept between calls (8 MB of samples).
constexpr std::size_t kKeptWorkspace = std::size_t{1} << 20;

// Complex arithmetic spelled out the way NumPy evaluates it (Smith's division, no scaling), so the
// designs land on the same bits as the reference wherever the libm calls agree.
struct Cx {
  double re = 0, im = 0;
};
Cx add(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
Cx sub(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Cx neg(Cx a) { return {-a.re, -a.im}; }
Cx conj(Cx a) { return {a.re, -a.im}; }
Cx square(Cx a) { return {a.re * a.re - a.im * a.im, a.re * a.im + a.im * a.re}; }
Cx div(Cx a, Cx b) {
  const double br = std::fabs(b.re), bi = std::fabs(b.im);
  // Dividing by the larger-magnitude component keeps |rat| <= 1. For example, {1,0}/{2,0} gives
  // rat = 0 and scl = 0.5, hence {0.5, 0}.
  if (br >= bi) {
    // A zero divisor divides by zero and yields infinities or NaN rather than an error.
    if (br == 0 && bi == 0) return {a.re / br, a.im / br};
    const double rat = b.im / b.re;
    const double scl = 1.0 / (b.re + b.im * rat);
    return {(a.re + a.im * rat) * scl, (a.im - a.re * rat) * scl};
  }
  const double rat = b.re / b.im;
  const double scl = 1.0 / (b.im + b.re * rat);
  return {(a.re * rat + a.im) * scl, (a.im * rat - a.re) * scl};
}
double cabs(Cx a) { return std::hypot(a.re, a.im); }
Cx csqrt(Cx a) {
  const std::complex<double> r = std::sqrt(std::complex<double>(a.re, a.im));
  return {r.real(), r.imag()};
}
// The test is exact; conjugate_pairs_then_reals zeroes the imaginary part of every root it classes
// as real, so later tests agree with that classification.
bool is_real(Cx a) { return a.im == 0; }
Cx prod(const std::vector<Cx>& v) {
  // The empty product is 1, which makes the high-pass and band-stop gains well defined for any
  // prototype.
  if (v.empty()) return {1.0, 0.0};
  Cx acc = v[0];
  for (std::size_t i = 1; i < v.size(); ++i) acc = mul(acc, v[i]);
  return acc;
}
Cx real_cx(double r) { return {r, 0.0}; }

std::string design_error(std::string_view why) { return fmt::format("Failed to design filter: {}", why); }

enum class Band { low, high, pass, stop };

// Splits roots into one representative of each conjugate pair (positive imaginary part, sorted by
// real part then by |imag|, pairs averaged) followed by the real roots, sorted.
Expected<std::vector<Cx>, std::string> conjugate_pairs_then_reals(std::vector<Cx> z) {
  if (z.empty()) return z;
  // The tolerance is relative: a root counts as real when |im| <= tol*|c|.
  const double tol = 100 * DBL_EPSILON;
  std::stable_sort(z.begin(), z.end(), [](Cx a, Cx b) {
    if (a.re != b.re) return a.re < b.re;
    return std::fabs(a.im) < std::fabs(b.im);
  });
  std::vector<Cx> reals, pos, negs;
  for (Cx c : z) {
    if (std::fabs(c.im) <= tol * cabs(c)) {
      reals.push_back({c.re, 0.0});
    } else if (c.im > 0) {
      pos.push_back(c);
    } else if (c.im < 0) {
      negs.push_back(c);
    }
  }
  // Unequal counts of positive and negative imaginary parts mean at least one complex root has no
  // partner.
  if (pos.size() != negs.size()) return unexpected(design_error("complex value with no matching conjugate"));
  // Runs of (nearly) equal real part are ordered by |imag| so that partners line up.
  auto by_abs_imag = [](Cx a, Cx b) { return std::fabs(a.im) < std::fabs(b.im); };
  std::size_t i = 0;
  while (i + 1 < pos.size()) {
    std::size_t j = i;
    while (j + 1 < pos.size() && pos[j + 1].re - pos[j].re <= tol * cabs(pos[j])) ++j;
    if (j > i) {
      std::stable_sort(pos.begin() + i, pos.begin() + j + 1, by_abs_imag);
      std::stable_sort(negs.begin() + i, negs.begin() + j + 1, by_abs_imag);
    }
    i = j + 1;
  }
  std::vector<Cx> out;
  out.reserve(pos.size() + reals.size());
  for (std::size_t k = 0; k < pos.size(); ++k) {
    // Each positive root must match the conjugate of the negative root at the same index, within
    // tolerance.
    if (cabs(sub(pos[k], conj(negs[k]))) > tol * cabs(negs[k]))
      return unexpected(design_error("complex value with no matching conjugate"));
    // The stored representative is the average of the two partners; its conjugate is rebuilt later
    // where a section needs it.
    out.push_back(div(add(pos[k], conj(negs[k])), real_cx(2.0)));
  }
  out.insert(out.end(), reals.begin(), reals.end());
  return out;
}

// Index of the root closest to the unit circle (first on ties).
std::size_t idx_worst(const std::vector<Cx>& p, const std::vector<std::size_t>& among) {
  // among must be non-empty. For example, |p| = 0.9 scores 0.1 and |p| = 1.05 scores 0.05, so the
  // second is chosen.
  std::size_t best = among[0];
  double best_v = std::fabs(1.0 - cabs(p[best]));
  for (std::size_t k = 1; k < among.size(); ++k) {
    const double v = std::fabs(1.0 - cabs(p[among[k]]));
    if (v < best_v) {
      best_v = v;
      best = among[k];
    }
  }
  return best;
}
std::size_t idx_worst(const std::vector<Cx>& p) {
  std::vector<std::size_t> all(p.size());
  std::iota(all.begin(), all.end(), 0);
  return idx_worst(p, all);
}

enum class Which { real, complex, any };

// The root of `from` nearest to `to` that is of the requested kind; from.size() when none is.
std::size_t nearest(const std::vector<Cx>& from, Cx to, Which which) {
  std::vector<std::size_t> order(from.size());
  std::iota(order.begin(), order.end(), 0);
  std::vector<double> dist(from.size());
  for (std::size_t k = 0; k < from.size(); ++k) dist[k] = cabs(sub(from[k], to));
  // The stable sort keeps index order among equal distances, so ties resolve to the earliest root.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return dist[a] < dist[b]; });
  for (std::size_t k : order) {
    // Which::real accepts only exact-real roots and Which::complex only non-real ones.
    if (which == Which::any || (which == Which::real) == is_real(from[k])) return k;
  }
  return from.size();
}

// Real polynomial with the given (conjugate-closed or real) roots, highest power first.
std::vector<double> poly(const std::vector<Cx>& roots) {
  // Multiplies by (x - r) once per root. Roots {2, 3} give [1, -5, 6]; imaginary parts are dropped
  // because conjugate-closed roots cancel them.
  std::vector<Cx> c{real_cx(1.0)};
  for (Cx r : roots) {
    std::vector<Cx> next(c.size() + 1);
    const Cx nr = neg(r);
    for (std::size_t k = 0; k < c.size(); ++k) {
      next[k] = add(next[k], c[k]);
      next[k + 1] = add(next[k + 1], mul(c[k], nr));
    }
    c = std::move(next);
  }
  std::vector<double> out(c.size());
  for (std::size_t k = 0; k < c.size(); ++k) out[k] = c[k].re;
  return out;
}

SosSection single_section(const std::vector<Cx>& z, const std::vector<Cx>& p) {
  const std::vector<double> b = poly(z), a = poly(p);
  double row[6] = {0, 0, 0, 0, 0, 0};
  // Polynomials are right-aligned. b = [1] (no zeros) lands in b2, and a single zero gives b0 = 0.
  // Every call passes at least one pole, so a0 is always 1.
  std::copy(b.begin(), b.end(), row + (3 - b.size()));
  std::copy(a.begin(), a.end(), row + (6 - a.size()));
  return {row[0], row[1], row[2], row[3], row[4], row[5], 0, 0};
}

template <class T>
T take(std::vector<T>& v, std::size_t idx) {
  T t = v[idx];
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(idx));
  return t;
}

// Digital zeros, poles and gain to sections, pairing each pole (closest to the unit circle
// last) with its nearest zero.
Expected<SosList, std::string> zpk_to_sos(std::vector<Cx> z, std::vector<Cx> p, double k) {
  // No roots at all yields a single pass-through section scaled by k.
  if (z.empty() && p.empty()) return SosList{{k, 0, 0, 1, 0, 0, 0, 0}};
  while (p.size() < z.size()) p.push_back({});
  while (z.size() < p.size()) z.push_back({});
  // For example, 5 poles give 3 sections; the odd pole count is then evened with a pole and a zero
  // at the origin.
  const std::size_t n_sections = (p.size() + 1) / 2;
  if (p.size() % 2 == 1) {
    p.push_back({});
    z.push_back({});
  }
  auto zs = conjugate_pairs_then_reals(std::move(z));
  if (!zs) return unexpected(std::move(zs).error());
  auto ps = conjugate_pairs_then_reals(std::move(p));
  if (!ps) return unexpected(std::move(ps).error());
  z = std::move(*zs);
  p = std::move(*ps);

  auto count_real = [](const std::vector<Cx>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), is_real));
  };
  const auto missing = [] { return unexpected(design_error("no zero to pair with a pole")); };

  SosList sos(n_sections);
  // Sections are filled from last to first, so the pole closest to the unit circle ends up in the
  // last section.
  for (std::size_t si = n_sections; si-- > 0;) {
    if (p.empty()) return missing();
    const Cx p1 = take(p, idx_worst(p));
    const std::size_t real_p = count_real(p);
    // A lone real pole with no real pole left forms a first-order section; the padded origin roots
    // supply trailing zero coefficients.
    if (is_real(p1) && real_p == 0) {
      const std::size_t zi = nearest(z, p1, Which::real);
      if (zi == z.size()) return missing();
      const Cx z1 = take(z, zi);
      sos[si] = single_section({z1, Cx{}}, {p1, Cx{}});
    } else if (p.size() + 1 == z.size() && !is_real(p1) && real_p == 1 && count_real(z) == 1) {
      // One real pole and one real zero remain: this complex pole must take a complex zero.
      const std::size_t zi = nearest(z, p1, Which::complex);
      if (zi == z.size()) return missing();
      const Cx z1 = take(z, zi);
      sos[si] = single_section({z1, conj(z1)}, {p1, conj(p1)});
    } else {
      Cx p2;
      if (is_real(p1)) {
        // real_idx is non-empty here: a real p1 with no real poles left took the first branch.
        std::vector<std::size_t> real_idx;
        for (std::size_t q = 0; q < p.size(); ++q)
          if (is_real(p[q])) real_idx.push_back(q);
        p2 = take(p, idx_worst(p, real_idx));
      } else {
        // Only one representative of each complex pair is stored, so the partner is rebuilt as the
        // conjugate.
        p2 = conj(p1);
      }
      if (!z.empty()) {
        const Cx z1 = take(z, nearest(z, p1, Which::any));
        if (!is_real(z1)) {
          sos[si] = single_section({z1, conj(z1)}, {p1, p2});
        } else if (!z.empty()) {
          const std::size_t zi = nearest(z, p1, Which::real);
          if (zi == z.size()) return missing();
          const Cx z2 = take(z, zi);
          sos[si] = single_section({z1, z2}, {p1, p2});
        } else {
          sos[si] = single_section({z1}, {p1, p2});
        }
      } else {
        sos[si] = single_section({}, {p1, p2});
      }
    }
  }
  // The overall gain scales only the first section's numerator.
  sos[0].b0 *= k;
  sos[0].b1 *= k;
  sos[0].b2 *= k;
  return sos;
}

Expected<SosList, std::string> design_butterworth(unsigned order, double fs, Band band, double f1, double f2) {
  if (order > kMaxSosOrder)
    return unexpected(design_error(fmt::format("order {} is above the supported maximum of {}", order, kMaxSosOrder)));
  const bool two_edges = band == Band::pass || band == Band::stop;
  // Edges are normalised to Nyquist, so f1 = 50 at fs = 250 gives 0.4. One-edge bands fill the
  // unused slot with 0.5 so that it passes the range checks.
  const double wn[2] = {2 * f1 / fs, two_edges ? 2 * f2 / fs : 0.5};
  // NaN edges fail here too: a design from them would only ever produce NaN.
  if (!(wn[0] > 0) || !(wn[1] > 0)) return unexpected(design_error("critical frequencies must be greater than 0"));
  if (two_edges && !(wn[0] < wn[1])) return unexpected(design_error("low cut-off must be less than high cut-off"));
  if (!(wn[0] < 1) || !(wn[1] < 1))
    return unexpected(design_error(fmt::format("critical frequencies must be below fs/2 (fs={} -> fs/2={})", fs, fs / 2)));

  // Analog prototype: poles on the left unit half-circle, no zeros, unit gain.
  const unsigned n = order;
  std::vector<Cx> proto(n);
  for (unsigned i = 0; i < n; ++i) {
    // m steps by 2 from -n+1 to n-1. For n = 2, theta = -pi/4 and pi/4, giving the poles -0.707 ±
    // 0.707i.
    const double m = -static_cast<double>(n) + 1 + 2.0 * i;
    const double theta = (kPi * m) * (1.0 / (2.0 * n));
    proto[i] = {-std::cos(theta), -std::sin(theta)};
  }
  // Pre-warp for the bilinear transform at fs = 2.
  double warped[2];
  // 2*fs*tan(pi*wn/2) with fs = 2. For example, wn = 0.5 gives 4.
  for (int e = 0; e < 2; ++e) warped[e] = 4.0 * std::tan(kPi * wn[e] / 2.0);

  std::vector<Cx> z, p;
  double k = 1.0;
  std::vector<Cx> neg_proto(n);
  for (unsigned i = 0; i < n; ++i) neg_proto[i] = neg(proto[i]);
  switch (band) {
    case Band::low: {
      const double wo = warped[0];
      for (Cx c : proto) p.push_back(mul(real_cx(wo), c));
      k = std::pow(wo, static_cast<double>(n));
      break;
    }
    case Band::high: {
      const double wo = warped[0];
      // High-pass inverts each pole about wo and adds n zeros at the origin.
      for (Cx c : proto) p.push_back(div(real_cx(wo), c));
      z.assign(n, Cx{});
      k = div(real_cx(1.0), prod(neg_proto)).re;
      break;
    }
    case Band::pass:
    case Band::stop: {
      const double bw = warped[1] - warped[0];
      // wo is the geometric mean of the warped edges. Each scaled root splits into c ± sqrt(c^2 -
      // wo^2), so the band designs have 2n poles.
      const double wo = std::sqrt(warped[0] * warped[1]);
      const double wo2 = std::pow(wo, 2.0);
      std::vector<Cx> scaled;
      for (Cx c : proto)
        scaled.push_back(band == Band::pass ? div(mul(c, real_cx(bw)), real_cx(2.0)) : div(real_cx(bw / 2), c));
      std::vector<Cx> plus, minus;
      for (Cx c : scaled) {
        const Cx s = csqrt(sub(square(c), real_cx(wo2)));
        plus.push_back(add(c, s));
        minus.push_back(sub(c, s));
      }
      p = plus;
      p.insert(p.end(), minus.begin(), minus.end());
      if (band == Band::pass) {
        z.assign(n, Cx{});
        k = std::pow(bw, static_cast<double>(n));
      } else {
        // Band-stop places n zeros at +j*wo and n at -j*wo.
        z.assign(n, Cx{0.0, wo});
        z.insert(z.end(), n, Cx{0.0, -wo});
        k = div(real_cx(1.0), prod(neg_proto)).re;
      }
      break;
    }
  }

  // Bilinear transform at fs = 2; zeros at infinity move to Nyquist.
  const Cx fs2 = real_cx(4.0);
  std::vector<Cx> fz, fp, zden, pden;
  for (Cx c : z) {
    // Each root maps to (4 + c)/(4 - c); the denominators are kept to correct the gain.
    fz.push_back(div(add(fs2, c), sub(fs2, c)));
    zden.push_back(sub(fs2, c));
  }
  for (Cx c : p) {
    fp.push_back(div(add(fs2, c), sub(fs2, c)));
    pden.push_back(sub(fs2, c));
  }
  // The excess of poles over zeros becomes zeros at -1. Low-pass, for example, gets n of them.
  fz.insert(fz.end(), p.size() - z.size(), real_cx(-1.0));
  // The gain is corrected by the ratio of the products of the zero and pole denominators; only its
  // real part is kept.
  const double kz = k * div(prod(zden), prod(pden)).re;
  return zpk_to_sos(std::move(fz), std::move(fp), kz);
}

struct StoredNotch {
  double f0, fs, g, a1, a2;
};
// The Q = 30 rows (w0 = 2*pi*f0/fs, beta = tan(w0/60), g = 1/(1+beta): [g, -2*g*cos w0, g, 1,
// -2*g*cos w0, 2*g-1]), kept as the exact bits users have always had.
constexpr StoredNotch kStoredNotches[] = {
    {50.0, 250.0, 0x1.f57ec3b2d27d1p-1, -0x1.35f0e978b5cb3p-1, 0x1.eafd8765a4fa2p-1},
    {50.0, 500.0, 0x1.fab197c03e897p-1, -0x1.99ec803ecb38ep+0, 0x1.f5632f807d12ep-1},
    {50.0, 1000.0, 0x1.fd5546f030539p-1, -0x1.e467925737bf4p+0, 0x1.faaa8de060a72p-1},
    {50.0, 2000.0, 0x1.fea9bfe178085p-1, -0x1.f8603fd79da01p+0, 0x1.fd537fc2f010ap-1},
    {50.0, 4000.0, 0x1.ff54a6bee30bep-1, -0x1.fdc120da1a23ep+0, 0x1.fea94d7dc617cp-1},
    {60.0, 250.0, 0x1.f371e75474dd8p-1, -0x1.f5c43a248c2adp-4, 0x1.e6e3cea8e9bb0p-1},
    {60.0, 500.0, 0x1.f9a541ddfa874p-1, -0x1.70998812b3990p+0, 0x1.f34a83bbf50e8p-1},
    {60.0, 1000.0, 0x1.fccd94f35c9c4p-1, -0x1.d912b7b460474p+0, 0x1.f99b29e6b9388p-1},
    {60.0, 2000.0, 0x1.fe65836e1d198p-1, -0x1.f55b23869ba80p+0, 0x1.fccb06dc3a330p-1},
    {60.0, 4000.0, 0x1.ff326f70ce63ep-1, -0x1.fceda53bbdee5p+0, 0x1.fe64dee19cc7cp-1},
};

// One pass of direct form II transposed sections over data[0], data[step], ... (n samples);
// the state stays in registers for the common small cascades.
template <std::size_t S>
void sos_pass_fixed(const SosSection* sec, double* state, double* data, std::ptrdiff_t n, std::ptrdiff_t step) {
  // Unlike sos_pass_generic, the final z0 and z1 are not written back to state; sosfiltfilt
  // reseeds state before each pass.
  double b0[S], b1[S], b2[S], a1[S], a2[S], z0[S], z1[S];
#pragma GCC unroll 16
  for (std::size_t s = 0; s < S; ++s) {
    b0[s] = sec[s].b0;
    b1[s] = sec[s].b1;
    b2[s] = sec[s].b2;
    a1[s] = sec[s].a1;
    a2[s] = sec[s].a2;
    z0[s] = state[2 * s];
    z1[s] = state[2 * s + 1];
  }
  // step is +1 for the forward pass and -1 for the backward pass, which starts at the last
  // element.
  for (std::ptrdiff_t i = 0; i < n; ++i, data += step) {
    double x = *data;
#pragma GCC unroll 16
    for (std::size_t s = 0; s < S; ++s) {
      // Transposed direct form II. a0 is not read; every section list built in this file has a0 =
      // 1.
      const double y = b0[s] * x + z0[s];
      z0[s] = b1[s] * x - a1[s] * y + z1[s];
      z1[s] = b2[s] * x - a2[s] * y;
      x = y;
    }
    *data = x;
  }
}

void sos_pass_generic(const SosSection* sec, std::size_t sections, double* state, double* data, std::ptrdiff_t n,
                      std::ptrdiff_t step) {
  for (std::ptrdiff_t i = 0; i < n; ++i, data += step) {
    double x = *data;
    for (std::size_t s = 0; s < sections; ++s) {
      const double y = sec[s].b0 * x + state[2 * s];
      state[2 * s] = sec[s].b1 * x - sec[s].a1 * y + state[2 * s + 1];
      state[2 * s + 1] = sec[s].b2 * x - sec[s].a2 * y;
      x = y;
    }
    *data = x;
  }
}

void sos_pass(std::span<const SosSection> sec, double* state, double* data, std::ptrdiff_t n, std::ptrdiff_t step) {
  // Cascades of one to eight sections use the unrolled version; longer ones use the generic loop.
  switch (sec.size()) {
    case 1: return sos_pass_fixed<1>(sec.data(), state, data, n, step);
    case 2: return sos_pass_fixed<2>(sec.data(), state, data, n, step);
    case 3: return sos_pass_fixed<3>(sec.data(), state, data, n, step);
    case 4: return sos_pass_fixed<4>(sec.data(), state, data, n, step);
    case 5: return sos_pass_fixed<5>(sec.data(), state, data, n, step);
    case 6: return sos_pass_fixed<6>(sec.data(), state, data, n, step);
    case 7: return sos_pass_fixed<7>(sec.data(), state, data, n, step);
    case 8: return sos_pass_fixed<8>(sec.data(), state, data, n, step);
    default: return sos_pass_generic(sec.data(), sec.size(), state, data, n, step);
  }
}

// Solves the 2x2 system of one section's steady state by LU with partial pivoting, in the
// operation order of the reference LAPACK solver.
void solve2(double m00, double m01, double m10, double m11, double r0, double r1, double& x0, double& x1) {
  // Partial pivoting swaps the rows when the lower pivot candidate is larger in magnitude.
  if (std::fabs(m10) > std::fabs(m00)) {
    std::swap(m00, m10);
    std::swap(m01, m11);
    std::swap(r0, r1);
  }
  double l = m10;
  // Multiplies by the reciprocal unless the pivot is subnormal, in which case it divides directly.
  if (m00 != 0) l = std::fabs(m00) >= DBL_MIN ? m10 * (1.0 / m00) : m10 / m00;
  const double u11 = m11 + (-1.0 * m01) * l;
  double y0 = r0, y1 = r1;
  // Each zero right-hand term skips its operation. When y1 is 0, the division by u11 is not
  // performed even if u11 is 0.
  if (y0 != 0) y1 = y1 - y0 * l;
  if (y1 != 0) y1 = y1 / u11;
  if (y1 != 0) y0 = y0 - y1 * m01;
  if (y0 != 0) y0 = y0 / m00;
  x0 = y0;
  x1 = y1;
}

}  // namespace

Expected<SosList, std::string> design_low_pass_sos(unsigned order, double fs, double cutoff) {
  return design_butterworth(order, fs, Band::low, cutoff, 0);
}
Expected<SosList, std::string> design_high_pass_sos(unsigned order, double fs, double cutoff) {
  return design_butterworth(order, fs, Band::high, cutoff, 0);
}
Expected<SosList, std::string> design_band_pass_sos(unsigned order, double fs, double low, double high) {
  return design_butterworth(order, fs, Band::pass, low, high);
}
Expected<SosList, std::string> design_band_stop_sos(unsigned order, double fs, double low, double high) {
  return design_butterworth(order, fs, Band::stop, low, high);
}

SosList design_notch_sos(double f0, double fs, double quality) {
  // Stored rows are used only for Q exactly 30 and an exact (f0, fs) match; any other pair is
  // computed below.
  if (quality == 30.0) {
    for (const StoredNotch& n : kStoredNotches) {
      if (n.f0 == f0 && n.fs == fs) return {{n.g, n.a1, n.g, 1.0, n.a1, n.a2, 0, 0}};
    }
  }
  const double w0 = 2.0 * kPi * f0 / fs;
  // For f0 = fs/4, w0 = pi/2, so c is near 0. With Q = 30, alpha = 1/60 and h = 61/60, so b0 = b2
  // = 60/61, about 0.984.
  const double alpha = std::sin(w0) / (2.0 * quality);
  const double h = 1.0 + alpha;
  const double c = -2.0 * std::cos(w0) / h;
  return {{1.0 / h, c, 1.0 / h, 1.0, c, (1.0 - alpha) / h, 0, 0}};
}

std::size_t sosfiltfilt_padlen(std::span<const SosSection> sections) {
  std::size_t b2_zero = 0, a2_zero = 0;
  for (const SosSection& s : sections) {
    b2_zero += s.b2 == 0;
    a2_zero += s.a2 == 0;
  }
  // For example, two sections with no zero b2 or a2 give 3*5 = 15, and a single notch section
  // gives 9.
  return 3 * (2 * sections.size() + 1 - std::min(b2_zero, a2_zero));
}

std::vector<double> sosfilt_zi(std::span<const SosSection> sections) {
  std::vector<double> zi(2 * sections.size());
  double scale = 1.0;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    SosSection c = sections[s];
    if (c.a0 != 1.0) {
      c.b0 /= c.a0, c.b1 /= c.a0, c.b2 /= c.a0, c.a1 /= c.a0, c.a2 /= c.a0;
      c.a0 = 1.0;
    }
    double x0, x1;
    // Solves for the section state that a constant input of 1 leaves unchanged.
    solve2(1.0 + c.a1, -1.0, c.a2, 1.0, c.b1 - c.a1 * c.b0, c.b2 - c.a2 * c.b0, x0, x1);
    zi[2 * s] = scale * x0;
    zi[2 * s + 1] = scale * x1;
    // scale accumulates the DC gain of earlier sections, so each later section's state matches the
    // constant that reaches it.
    scale *= (c.b0 + c.b1 + c.b2) / (c.a0 + c.a1 + c.a2);
  }
  return zi;
}

Expected<std::span<const double>, std::string> sosfiltfilt(std::span<const double> signal,
                                                           std::span<const SosSection> sections,
                                                           std::vector<double>& workspace) {
  const std::size_t padlen = sosfiltfilt_padlen(sections);
  const std::size_t n = signal.size();
  // The reflection reads signal[padlen], so n must exceed padlen. Two nonzero sections therefore
  // need at least 16 samples.
  if (n <= padlen)
    return unexpected(
        fmt::format("The length of the input vector x must be greater than padlen, which is {}.", padlen));

  // Layout: [2 * sections states | odd extension of the signal].
  const std::size_t nstate = 2 * sections.size();
  // The workspace only grows here, so its size is the largest request so far.
  if (workspace.size() < nstate + n + 2 * padlen) workspace.resize(nstate + n + 2 * padlen);
  double* state = workspace.data();
  double* ext = state + nstate;
  const std::size_t len = n + 2 * padlen;

  // Odd extension: the signal reflected through its end points.
  const double first = signal[0], last = signal[n - 1];
  for (std::size_t k = 1; k <= padlen; ++k) {
    // For example, first = 1 and signal[1] = 3 give ext[padlen-1] = -1.
    ext[padlen - k] = 2 * first - signal[k];
    ext[padlen + n - 1 + k] = 2 * last - signal[n - 1 - k];
  }
  std::copy(signal.begin(), signal.end(), ext + padlen);

  const std::vector<double> zi = sosfilt_zi(sections);
  // Scaling zi by the first extended sample starts the filter in steady state for a constant at
  // that value, which limits the start-up transient.
  for (std::size_t j = 0; j < nstate; ++j) state[j] = zi[j] * ext[0];
  sos_pass(sections, state, ext, static_cast<std::ptrdiff_t>(len), 1);
  // The backward pass walks the forward output from its end instead of reversing it twice.
  for (std::size_t j = 0; j < nstate; ++j) state[j] = zi[j] * ext[len - 1];
  // The backward pass runs in place from the last element, overwriting the forward output.
  sos_pass(sections, state, ext + len - 1, static_cast<std::ptrdiff_t>(len), -1);
  // The span points into workspace and stays valid only until the workspace is next resized or
  // released.
  return std::span<const double>(ext + padlen, n);
}

void release_large_workspace(std::vector<double>& workspace) {
  // Swapping with an empty vector frees the capacity; smaller buffers are kept for reuse.
  if (workspace.size() > kKeptWorkspace) std::vector<double>().swap(workspace);
}

Expected<std::vector<double>, std::string> sosfiltfilt(std::span<const double> signal,
                                                       std::span<const SosSection> sections) {
  // thread_local gives each thread its own buffer, so concurrent calls do not share one.
  thread_local std::vector<double> workspace;
  auto r = sosfiltfilt(signal, sections, workspace);
  if (!r) return unexpected(std::move(r).error());
  // The result is copied out before release_large_workspace can free the memory the span points
  // into.
  std::vector<double> out(r->begin(), r->end());
  release_large_workspace(workspace);
  return out;
}

}  // namespace vx_dodo_sdk::data_handler
