// Every model of the Kubernetes client.
#pragma once

#include "kubeclient/model/Apiextensions.h"
#include "kubeclient/model/Apps.h"
#include "kubeclient/model/Core.h"
#include "kubeclient/model/Meta.h"
#include "kubeclient/model/Networking.h"
#include "kubeclient/model/Rbac.h"
#include "kubeclient/model/Storage.h"
