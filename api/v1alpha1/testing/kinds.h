// File: kinds.h
//
// Test helper: the 13 kinds and their list kinds as GoogleTest type lists.
#pragma once

#include <gtest/gtest.h>

#include "api/v1alpha1/types.h"

namespace api::v1alpha1::testing {

using AllKinds =
    ::testing::Types<Agent, TrustTier, AgentSession, AgentSessionSnapshot, AgentRevocation,
                     ToolPolicy, MCPServer, MemoryStore, BudgetPolicy, A2APeer, ConnectedAccount,
                     Tenant, SovereigntyPolicy>;

using AllLists =
    ::testing::Types<AgentList, TrustTierList, AgentSessionList, AgentSessionSnapshotList,
                     AgentRevocationList, ToolPolicyList, MCPServerList, MemoryStoreList,
                     BudgetPolicyList, A2APeerList, ConnectedAccountList, TenantList,
                     SovereigntyPolicyList>;

}  // namespace api::v1alpha1::testing
