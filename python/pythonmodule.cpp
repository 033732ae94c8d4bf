// Module entry and text conversion of the host's extension modules (see pythonmodule.h). The
// Boost.Python headers come first: they include Python.h, which sets feature macros that the
// system headers read.
#include <boost/python.hpp>

#include "python/pythonmodule.h"

namespace kestrix {

namespace bp = boost::python;

bool AddModuleToInterpreter(const char* name, TPythonModuleInit init) {
  PyObject* const modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, name) != nullptr) {
    return true;
  }
  PyObject* const module = init();
  if (module == nullptr) {
    return false;
  }
  const int status = PyDict_SetItemString(modules, name, module);
  Py_DECREF(module);
  return status == 0;
}

std::string TextFromPython(const bp::object& value, const char* what) {
  PyObject* const object = value.ptr();
  if (PyBytes_Check(object)) {
    return std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
  }
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s must be str or bytes, not %.100s", what,
                 Py_TYPE(object)->tp_name);
    bp::throw_error_already_set();
  }
  const bp::handle<> bytes(PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass"));
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

bp::object TextToPython(const std::string& utf8) {
  return bp::object(bp::handle<>(
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass")));
}

} // namespace kestrix
