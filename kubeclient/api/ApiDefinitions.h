// Included by an API's source file, after its header: switches the bindings of ApiBase.h
// from declarations to definitions. The file then names its class and expands the list:
//   #define NQK8S_IN CoreV1Api::
//   NQK8S_METHODS_CoreV1Api
#pragma once

#include "kubeclient/api/ApiBase.h"

#undef NQK8S_IN
#undef NQK8S_NONE
#undef NQK8S_BODY
#define NQK8S_NONE
#define NQK8S_BODY(...) __VA_ARGS__
