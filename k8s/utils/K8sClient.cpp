/*
 * Builds the client object that holds one API wrapper per Kubernetes or OpenShift API group and
 * version, all sharing a single ApiClient, and defines the class's two static members.
 */
#include "k8s/utils/K8sClient.h"

// A static shared_ptr, so it starts null until something assigns it.
std::shared_ptr<k8sclient> k8sclient::apis;
// Starts as an empty string.
std::string k8sclient::snapshotversion;

// The client is moved into api_client and every wrapper is built from that member, so api_client
// must be declared before the wrappers in the class: members initialize in declaration order, and
// otherwise they would read it before it is set.
k8sclient::k8sclient(std::shared_ptr<io::kubernetes::client::api::ApiClient> client)
    : api_client(std::move(client)),
      apis_api(std::make_shared<io::kubernetes::client::api::ApisApi>(api_client)),
      core_v1_api(std::make_shared<io::kubernetes::client::api::CoreV1Api>(api_client)),
      apps_v1_api(std::make_shared<io::kubernetes::client::api::AppsV1Api>(api_client)),
      apps_openshift_io_v1_api(std::make_shared<io::kubernetes::client::api::AppsOpenshiftIoV1Api>(api_client)),
      storage_v1_api(std::make_shared<io::kubernetes::client::api::StorageV1Api>(api_client)),
      storage_v1alpha1_api(std::make_shared<io::kubernetes::client::api::StorageV1alpha1Api>(api_client)),
      storage_v1beta1_api(std::make_shared<io::kubernetes::client::api::StorageV1beta1Api>(api_client)),
      networking_v1_api(std::make_shared<io::kubernetes::client::api::NetworkingV1Api>(api_client)),
      networking_v1beta1_api(std::make_shared<io::kubernetes::client::api::NetworkingV1beta1Api>(api_client)),
      network_openshift_io_v1_api(
          std::make_shared<io::kubernetes::client::api::NetworkOpenshiftIoV1Api>(api_client)),
      route_openshift_io_v1_api(std::make_shared<io::kubernetes::client::api::RouteOpenshiftIoV1Api>(api_client)),
      apiextensions_v1_api(std::make_shared<io::kubernetes::client::api::ApiextensionsV1Api>(api_client)),
      batch_v1_api(std::make_shared<io::kubernetes::client::api::BatchV1Api>(api_client)),
      rbac_authorization_v1_api(std::make_shared<io::kubernetes::client::api::RbacAuthorizationV1Api>(api_client)),
      admissionregistration_v1_api(
          std::make_shared<io::kubernetes::client::api::AdmissionregistrationV1Api>(api_client)),
      admissionregistration_v1beta1_api(
          std::make_shared<io::kubernetes::client::api::AdmissionregistrationV1beta1Api>(api_client)) {}
