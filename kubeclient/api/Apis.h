// Every API class of the Kubernetes client.
#pragma once

#include "kubeclient/api/AdmissionregistrationV1Api.h"
#include "kubeclient/api/AdmissionregistrationV1beta1Api.h"
#include "kubeclient/api/ApiextensionsV1Api.h"
#include "kubeclient/api/ApisApi.h"
#include "kubeclient/api/AppsOpenshiftIoV1Api.h"
#include "kubeclient/api/AppsV1Api.h"
#include "kubeclient/api/BatchV1Api.h"
#include "kubeclient/api/CoreV1Api.h"
#include "kubeclient/api/NetworkOpenshiftIoV1Api.h"
#include "kubeclient/api/NetworkingV1Api.h"
#include "kubeclient/api/NetworkingV1beta1Api.h"
#include "kubeclient/api/RbacAuthorizationV1Api.h"
#include "kubeclient/api/RouteOpenshiftIoV1Api.h"
#include "kubeclient/api/StorageV1Api.h"
#include "kubeclient/api/StorageV1alpha1Api.h"
#include "kubeclient/api/StorageV1beta1Api.h"
