#include "python_module/estimators.hpp"

#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "boosting/tarnel_base.hpp"
#include "boosting/tarnel_classifier.hpp"
#include "boosting/tarnel_config.hpp"
#include "boosting/tarnel_multiclass_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/parallel/fork_generation.hpp"
#include "python_module/instance_guards.hpp"
#include "python_module/tarnel_config_binding.hpp"

namespace py = pybind11;

namespace {

using tarnel::TarnelBase;
using tarnel::TarnelClassifier;
using tarnel::TarnelConfig;
using tarnel::TarnelMulticlassClassifier;
using tarnel::TarnelRegressor;

// Arguments are converted straight into owned storage, one copy whatever the input's layout or dtype, so
// the model never refers to a caller's array after a call.
using VectorArg = Eigen::VectorXd;

}  // namespace

// A matrix argument. A two-dimensional float64 array is copied by the compute pool, a stretch of rows
// per task: one thread's copy of a large row-major array into column order mostly waits on memory.
// Anything else converts as a plain Eigen matrix does.
struct MatrixArg : Eigen::MatrixXd {};

namespace pybind11 {
namespace detail {

template <>
struct type_caster<MatrixArg> {
  using Plain = type_caster<Eigen::MatrixXd>;
  PYBIND11_TYPE_CASTER(MatrixArg, Plain::name);

  bool load(handle src, bool convert) {
    if (load_float64(src)) return true;
    Plain plain;
    if (!plain.load(src, convert)) return false;
    static_cast<Eigen::MatrixXd&>(value) = std::move(static_cast<Eigen::MatrixXd&>(plain));
    return true;
  }

  static handle cast(const MatrixArg& m, return_value_policy policy, handle parent) {
    return Plain::cast(static_cast<const Eigen::MatrixXd&>(m), policy, parent);
  }

 private:
  bool load_float64(handle src) {
    if (!isinstance<array_t<double>>(src)) return false;
    const auto a = reinterpret_borrow<array>(src);
    if (a.ndim() != 2) return false;
    const ssize_t row_step = a.strides(0);
    const ssize_t col_step = a.strides(1);
    const auto* const base = static_cast<const char*>(a.data());
    constexpr ssize_t kSize = static_cast<ssize_t>(sizeof(double));
    if (row_step % kSize != 0 || col_step % kSize != 0 || reinterpret_cast<std::uintptr_t>(base) % alignof(double) != 0)
      return false;
    const Eigen::Index rows = a.shape(0);
    const Eigen::Index cols = a.shape(1);
    value.resize(rows, cols);
    // Tiles of rows small enough that their lines stay cached while each column takes its part.
    constexpr Eigen::Index kTile = 64;
    kolp::parallel_for_ranges(rows, 16 * kTile, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (Eigen::Index t0 = begin; t0 < end; t0 += kTile) {
        const Eigen::Index t1 = std::min<Eigen::Index>(end, t0 + kTile);
        for (Eigen::Index j = 0; j < cols; ++j) {
          double* const to = value.col(j).data();
          for (Eigen::Index i = t0; i < t1; ++i)
            std::memcpy(to + i, base + i * row_step + j * col_step, sizeof(double));
        }
      }
    });
    return true;
  }
};

}  // namespace detail
}  // namespace pybind11

namespace {

// The model of one Python object, with the lock that serialises the calls made on that object. Calls on
// different objects run at the same time: the engine shares only its pools and switches between models.
template <class Model>
struct Held : Model {
  explicit Held(const TarnelConfig& cfg) : Model(cfg) {}

  mutable std::mutex calls;
  // fork_generation() in which calls was made; read and written with the interpreter lock held.
  mutable unsigned calls_generation = kolp::fork_generation();
};

}  // namespace

// An object made by __new__ alone holds no model: every member refuses it.
namespace pybind11 {
namespace detail {
template <class Model>
class type_caster<Held<Model>> : public initialised_caster<Held<Model>> {};
}  // namespace detail
}  // namespace pybind11

namespace {

// Runs fn with self's lock held. Nobody waits for that lock with the interpreter lock held: a fit that
// holds it takes the interpreter lock back only to look for signals. A heavy fn runs without the interpreter
// lock, so other Python threads go on meanwhile; a light one keeps it when the model is free.
template <class Self, class Fn>
auto with_model(Self& self, bool heavy, Fn&& fn) -> decltype(fn()) {
  if (self.calls_generation != kolp::fork_generation()) {
    // The child of a fork: the lock may be held by a thread that exists only in the parent. No thread
    // of the child has taken it yet, since each would have come through here first.
    new (&self.calls) std::mutex();
    self.calls_generation = kolp::fork_generation();
  }
  if (!heavy && self.calls.try_lock()) {
    const std::lock_guard<std::mutex> lock(self.calls, std::adopt_lock);
    return fn();
  }
  const py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(self.calls);
  return fn();
}

template <class Self, class Fn>
auto heavy(Self& self, Fn&& fn) -> decltype(fn()) {
  return with_model(self, true, std::forward<Fn>(fn));
}

template <class Self, class Fn>
auto light(Self& self, Fn&& fn) -> decltype(fn()) {
  return with_model(self, false, std::forward<Fn>(fn));
}

bool on_main_thread() {
  const py::module_ threading = py::module_::import("threading");
  const py::object main_ident = threading.attr("main_thread")().attr("ident");
  return main_ident.equal(threading.attr("get_ident")());
}

// Time between two looks for signals. Taking the interpreter lock back waits up to a switch interval
// (5 ms) while another thread runs Python, which a look at every round made the fit's pace; looks this
// far apart cost such a fit a few percent, and a signal still stops it within a tenth of a second and a
// round.
constexpr std::chrono::milliseconds kSignalLookInterval{100};

// The engine's stop check, run between rounds without the interpreter lock: a pending signal (Ctrl-C)
// raises its Python exception, which ends the fit and reaches the caller with the model as it was.
// Only the main thread handles signals, so elsewhere there is nothing to look for.
tarnel::StopCheck python_signal_check() {
  if (!on_main_thread()) return {};
  using Clock = std::chrono::steady_clock;
  return [last = Clock::now()]() mutable {
    const Clock::time_point now = Clock::now();
    if (now - last < kSignalLookInterval) return;
    const py::gil_scoped_acquire gil;
    last = Clock::now();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
}

constexpr const char* kRhoTraceDoc =
    "Per-refit |\xCF\x81(geom, residuals)| trace. Empty if adaptive_y_weight=False.";
constexpr const char* kYwEffTraceDoc =
    "Per-refit effective y_weight trace (= y_weight * |\xCF\x81|).";

template <class Model>
using Class = py::class_<Held<Model>, std::unique_ptr<Held<Model>>>;

template <class Model>
Class<Model> make_class(py::module_& m, const char* name) {
  Class<Model> cls(m, name);
  // The default is moved into a Python object once, here: each class holds its own.
  cls.def(py::init([](const TarnelConfig& cfg) { return std::make_unique<Held<Model>>(cfg); }),
          py::arg("cfg") = TarnelConfig());
  return cls;
}

// fit for the models trained by fit_boosting; returns the very object it was called on.
template <class Model>
void def_fit_boosting(Class<Model>& cls, const char* doc) {
  cls.def(
      "fit",
      [](Held<Model>& self, const MatrixArg& X, const VectorArg& y) -> Held<Model>& {
        const tarnel::StopCheck stop_check = python_signal_check();
        heavy(self, [&] {
          tarnel::fit_or_keep(static_cast<Model&>(self), [&](Model& fresh) { fresh.fit_boosting(X, y, stop_check); });
        });
        return self;
      },
      py::arg("X"), py::arg("y"), doc, py::return_value_policy::reference);
}

template <class Model>
void def_state(Class<Model>& cls) {
  cls.def("is_fitted", [](const Held<Model>& self) { return light(self, [&] { return self.is_fitted(); }); })
      .def("convergence_round",
           [](const Held<Model>& self) { return light(self, [&] { return self.convergence_round(); }); })
      .def("last_noise_modulation",
           [](const Held<Model>& self) { return light(self, [&] { return self.last_noise_modulation(); }); });
}

template <class Model>
void def_traces(Class<Model>& cls) {
  cls.def(
         "rho_trace", [](const Held<Model>& self) { return light(self, [&] { return self.rho_trace; }); },
         kRhoTraceDoc)
      .def(
          "yw_eff_trace", [](const Held<Model>& self) { return light(self, [&] { return self.yw_eff_trace; }); },
          kYwEffTraceDoc);
}

template <class Model>
void def_geometry(Class<Model>& cls, bool with_train_predictions) {
  cls.def("X_z", [](const Held<Model>& self) { return light(self, [&] { return Eigen::MatrixXd(self.X_z); }); })
      .def("partition_ids",
           [](const Held<Model>& self) { return light(self, [&] { return Eigen::VectorXi(self.partition_ids); }); });
  if (with_train_predictions) {
    cls.def("train_predictions", [](const Held<Model>& self) {
      return light(self, [&] { return Eigen::VectorXd(self.train_predictions); });
    });
  }
  // The matrix of to_z and apply has no name: positional only.
  cls.def("to_z",
          [](const Held<Model>& self, const MatrixArg& X) { return heavy(self, [&] { return self.to_z(X); }); })
      .def("apply",
           [](const Held<Model>& self, const MatrixArg& X) { return heavy(self, [&] { return self.apply(X); }); });
}

template <class Model>
void def_counts(Class<Model>& cls, const std::string& name) {
  cls.def("init_noise_modulation",
          [](const Held<Model>& self) { return light(self, [&] { return self.init_noise_modulation(); }); })
      .def("n_train", [](const Held<Model>& self) { return light(self, [&] { return self.n_train(); }); })
      .def("n_init_reduced", [](const Held<Model>& self) { return light(self, [&] { return self.n_init_reduced(); }); })
      .def("__repr__", [name](const Held<Model>& self) {
        return light(self, [&] {
          std::string text = "<" + name + " fitted=" + (self.fitted ? "True" : "False");
          if constexpr (std::is_same_v<Model, tarnel::TarnelMulticlassClassifier>) {
            text += " K=" + std::to_string(self.n_classes_);
          }
          return text + ">";
        });
      });
  refuse_pickling(cls);
}

void register_regressor(py::module_& m) {
  auto cls = make_class<TarnelRegressor>(m, "CppTarnelRegressor");
  def_fit_boosting(cls, "Fit the regressor. X: (n, d) float64, y: (n,) float64");
  cls.def(
      "predict",
      [](const Held<TarnelRegressor>& self, const MatrixArg& X) { return heavy(self, [&] { return self.predict_raw(X); }); },
      py::arg("X"), "Predict continuous values. Returns ndarray (n,).");
  def_state(cls);
  def_traces(cls);
  def_geometry(cls, true);
  cls.def("feature_importances",
          [](const Held<TarnelRegressor>& self) { return light(self, [&] { return self.feature_importances(); }); });
  def_counts(cls, "CppTarnelRegressor");
}

void register_classifier(py::module_& m) {
  auto cls = make_class<TarnelClassifier>(m, "CppTarnelClassifier");
  def_fit_boosting(cls, "Fit the classifier. y must be float-encoded 0/1.");
  cls.def(
         "predict",
         [](const Held<TarnelClassifier>& self, const MatrixArg& X) {
           return heavy(self, [&] { return self.predict_binary(X); });
         },
         py::arg("X"), "Hard class labels (0 or 1). Returns ndarray (n,) int.")
      .def(
          "predict_proba",
          [](const Held<TarnelClassifier>& self, const MatrixArg& X) {
            return heavy(self, [&] { return self.predict_proba_binary(X); });
          },
          py::arg("X"), "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)].");
  def_state(cls);
  def_traces(cls);
  def_geometry(cls, true);
  cls.def("feature_importances",
          [](const Held<TarnelClassifier>& self) { return light(self, [&] { return self.feature_importances(); }); });
  def_counts(cls, "CppTarnelClassifier");
}

void register_multiclass(py::module_& m) {
  using Model = TarnelMulticlassClassifier;
  auto cls = make_class<Model>(m, "CppTarnelMulticlassClassifier");
  cls.def(
         "fit",
         [](Held<Model>& self, const MatrixArg& X, const MatrixArg& Y, const VectorArg& class_weights) -> Held<Model>& {
           const tarnel::StopCheck stop_check = python_signal_check();
           heavy(self, [&] {
             tarnel::fit_or_keep(static_cast<Model&>(self),
                                 [&](Model& fresh) { fresh.fit(X, Y, class_weights, stop_check); });
           });
           return self;
         },
         py::arg("X"), py::arg("Y"), py::arg("class_weights"),
         "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,).",
         py::return_value_policy::reference)
      .def(
          "predict",
          [](const Held<Model>& self, const MatrixArg& X) { return heavy(self, [&] { return self.predict_multi(X); }); },
          py::arg("X"), "Argmax class labels. Returns ndarray (n,) int.")
      .def(
          "predict_proba",
          [](const Held<Model>& self, const MatrixArg& X) {
            return heavy(self, [&] { return self.predict_proba_multi(X); });
          },
          py::arg("X"), "Softmax probabilities. Returns ndarray (n, K).")
      .def(
          "predict_raw",
          [](const Held<Model>& self, const MatrixArg& X) {
            return heavy(self, [&] { return self.predict_raw_multi(X); });
          },
          py::arg("X"), "Raw logits. Returns ndarray (n, K).");
  def_state(cls);
  cls.def("n_classes", [](const Held<Model>& self) { return light(self, [&] { return self.n_classes(); }); });
  def_geometry(cls, false);
  cls.def("feature_importances",
          [](const Held<Model>& self) { return light(self, [&] { return self.feature_importances_multi(); }); })
      .def("train_predictions_multi", [](const Held<Model>& self) {
        return light(self, [&] { return Eigen::MatrixXd(self.train_predictions_multi); });
      });
  def_counts(cls, "CppTarnelMulticlassClassifier");
}

}  // namespace

void register_estimators(py::module_& m) {
  register_regressor(m);
  register_classifier(m);
  register_multiclass(m);
}
