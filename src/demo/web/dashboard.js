"use strict";

// The demonstration dashboard: shows the measured results and the live peers, read-only.
(function () {
  const REFRESH_MS = 5000;
  const MIB = 1048576;
  const KIB = 1024;
  const UNAVAILABLE = "The local demo is unavailable. Displayed results may be out of date.";
  const CHECK_LABELS = {
    three_copies_before_failure: "Three verified copies before failure",
    recoverable_with_peer_offline: "Recovery with a storage peer offline",
    restored_after_owner_loss: "Files restored after original computer loss",
    recovered_deleted_file: "Deleted file recovered from an older version",
    repaired_to_three_copies: "Missing copies rebuilt on available peers",
    snapshot_discovered_from_recovery_kit: "Backup history found using the recovery kit",
  };

  function byId(id) {
    return document.getElementById(id);
  }

  function formatSize(bytes) {
    if (bytes >= MIB) return (bytes / MIB).toFixed(1) + " MiB";
    if (bytes >= KIB) return (bytes / KIB).toFixed(1) + " KiB";
    return String(bytes) + " B";
  }

  // Timestamps carry microseconds; only milliseconds are portable to Date.
  function localTime(timestamp) {
    const date = new Date(String(timestamp).replace(/(\.\d{3})\d+/, "$1"));
    return Number.isNaN(date.getTime()) ? String(timestamp) : date.toLocaleString();
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function isCount(value) {
    return Number.isInteger(value) && value >= 0;
  }

  // A status that this page cannot show counts as a failure, like an unreachable demo.
  function checkShape(status) {
    const ok =
      status !== null && typeof status === "object" &&
      isCount(status.allowance_bytes) && isCount(status.contribution_bytes) &&
      isCount(status.used_backup_bytes) && isCount(status.storage_peers) &&
      typeof status.checked_at === "string" &&
      status.checks !== null && typeof status.checks === "object" && !Array.isArray(status.checks) &&
      Array.isArray(status.peers) && Array.isArray(status.snapshots) &&
      status.peers.every((peer) => peer !== null && typeof peer === "object" &&
        typeof peer.name === "string" && typeof peer.online === "boolean" &&
        (!peer.online || isCount(peer.used))) &&
      status.snapshots.every((snapshot) => snapshot !== null && typeof snapshot === "object" &&
        typeof snapshot.id === "string" && isCount(snapshot.files) && isCount(snapshot.bytes));
    if (!ok) throw new Error("unexpected status");
    return status;
  }

  function checkRow(name, passed) {
    const row = element("li", "row");
    row.append(element("span", "row-label", CHECK_LABELS[name] || name));
    row.append(passed ? element("span", "badge pass", "Passed") : element("span", "fail", "Failed"));
    return row;
  }

  function peerRow(peer) {
    const row = element("li", "row");
    const label = element("span", "row-label");
    label.append(element("span", peer.online ? "dot" : "dot offline"), document.createTextNode(peer.name));
    row.append(label);
    const line = peer.online ? formatSize(peer.used) + " stored" : "Offline - test scenario";
    row.append(element("span", "peer-line", line));
    return row;
  }

  function snapshotRow(snapshot) {
    const row = element("tr");
    row.append(
      element("td", "", localTime(snapshot.created)),
      element("td", "", String(snapshot.files)),
      element("td", "", formatSize(snapshot.bytes)),
      element("td", "", snapshot.id.slice(0, 12)),
    );
    return row;
  }

  function show(status) {
    byId("allowance").textContent = formatSize(status.allowance_bytes);
    byId("contribution").textContent = formatSize(status.contribution_bytes);
    byId("used").textContent = formatSize(status.used_backup_bytes) + " used across saved versions";
    const online = status.peers.filter((peer) => peer.online === true).length;
    byId("online").textContent = online + " / " + status.storage_peers;
    byId("checks").replaceChildren(
      ...Object.entries(status.checks).map(([name, passed]) => checkRow(name, passed === true)));
    byId("peers").replaceChildren(...status.peers.map(peerRow));
    byId("snapshots").replaceChildren(...status.snapshots.map(snapshotRow));
    byId("checked").textContent = "Recovery checks completed " + localTime(status.checked_at) +
      ". Peer status refreshes every 5 seconds.";
    byId("error").hidden = true;
  }

  function showFailure() {
    const banner = byId("error");
    banner.textContent = UNAVAILABLE;
    banner.hidden = false;
  }

  async function refresh() {
    try {
      const response = await fetch("/api/status", { cache: "no-store" });
      if (!response.ok) throw new Error("status " + response.status);
      show(checkShape(await response.json()));
    } catch (failure) {
      showFailure();
    }
  }

  refresh();
  setInterval(refresh, REFRESH_MS);
})();
