// The web view's live parts: values that follow the point database's change feed (server-sent
// events from /api/events), ages that count up, a trend of the open point since the page was
// opened, and the word on a write asked for. Plain script, no library; nothing inline.
"use strict";

(function () {
  const page = document.body.dataset.page;

  function statusWords(p) {
    let words = p.failed ? "FAILED" : p.owner !== null ? "good" : "not owned";
    if (p.pending) words += ", write pending";
    return words;
  }

  function deliveryWords(p) {
    if (p.pending) return "waits for its driver";
    if (p.delivered === null) return "no word";
    return p.delivered ? "delivered to the device" : "NOT delivered";
  }

  function ownerText(p) {
    if (p.owner === null) return "-";
    return p.owner_host ? p.owner_host + "/" + p.owner : String(p.owner);
  }

  function formatValue(v) {
    return Number.isInteger(v) ? String(v) : String(Number(v.toPrecision(9)));
  }

  function age(iso) {
    const seconds = Math.max(0, (Date.now() - Date.parse(iso)) / 1000);
    if (seconds < 100) return seconds.toFixed(1) + "s";
    if (seconds < 6000) return (seconds / 60).toFixed(0) + "m";
    if (seconds < 48 * 3600) return (seconds / 3600).toFixed(0) + "h";
    return (seconds / 86400).toFixed(0) + "d";
  }

  function showAges() {
    for (const cell of document.querySelectorAll("[data-field=age]")) {
      cell.textContent = cell.dataset.time ? age(cell.dataset.time) : "never";
    }
  }

  function setField(holder, field, text) {
    const cell = holder.querySelector("[data-field=" + field + "]");
    if (cell && cell.textContent !== text) cell.textContent = text;
  }

  // One point's row or detail list brought up to date from its JSON.
  function show(holder, p) {
    setField(holder, "value", formatValue(p.value));
    setField(holder, "status", statusWords(p));
    setField(holder, "owner", ownerText(p));
    setField(holder, "text", p.text);
    setField(holder, "bits", String(p.status));
    setField(holder, "delivered", deliveryWords(p));
    const ageCell = holder.querySelector("[data-field=age]");
    if (ageCell) {
      if (p.time) ageCell.dataset.time = p.time;
      else delete ageCell.dataset.time;
    }
    holder.classList.toggle("failed", p.failed);
  }

  // The open point's values since the page was opened, as a line over time.
  const trend = { points: [], svg: document.getElementById("trend") };

  function drawTrend() {
    const svg = trend.svg;
    if (!svg) return;
    const ns = "http://www.w3.org/2000/svg";
    while (svg.firstChild) svg.removeChild(svg.firstChild);
    const values = trend.points;
    const width = 600, height = 160, margin = 24;
    const frame = document.createElementNS(ns, "rect");
    frame.setAttribute("x", "0.5"); frame.setAttribute("y", "0.5");
    frame.setAttribute("width", String(width - 1)); frame.setAttribute("height", String(height - 1));
    frame.setAttribute("class", "frame");
    svg.appendChild(frame);
    if (values.length === 0) return;
    const t0 = values[0].t, t1 = Math.max(values[values.length - 1].t, t0 + 1000);
    let low = Math.min(...values.map((v) => v.value)), high = Math.max(...values.map((v) => v.value));
    if (low === high) { low -= 1; high += 1; }
    const x = (t) => margin + ((t - t0) / (t1 - t0)) * (width - 2 * margin);
    const y = (v) => height - margin - ((v - low) / (high - low)) * (height - 2 * margin);
    // A step line: a value holds until the next one comes.
    let path = "M" + x(values[0].t).toFixed(1) + " " + y(values[0].value).toFixed(1);
    for (let i = 1; i < values.length; i++) {
      path += " H" + x(values[i].t).toFixed(1) + " V" + y(values[i].value).toFixed(1);
    }
    path += " H" + x(t1).toFixed(1);
    const line = document.createElementNS(ns, "path");
    line.setAttribute("d", path);
    line.setAttribute("class", "line");
    svg.appendChild(line);
    for (const [v, where] of [[high, margin], [low, height - margin]]) {
      const label = document.createElementNS(ns, "text");
      label.setAttribute("x", "2"); label.setAttribute("y", String(where));
      label.textContent = formatValue(v);
      svg.appendChild(label);
    }
  }

  function pointHolders(number) {
    if (page === "point") {
      const detail = document.getElementById("point");
      return detail && detail.dataset.point === String(number) ? [detail] : [];
    }
    return Array.from(document.querySelectorAll('#points tr[data-point="' + number + '"]'));
  }

  function take(p) {
    for (const holder of pointHolders(p.point)) show(holder, p);
    if (page === "point" && pointHolders(p.point).length > 0) {
      trend.points.push({ t: Date.now(), value: p.value });
      if (trend.points.length > 5000) trend.points.shift();
      drawTrend();
    }
  }

  function databaseBanner(available, why) {
    const banner = document.getElementById("database");
    if (!banner) return;
    banner.hidden = available;
    if (!available) banner.textContent = "The point database cannot be used now: " + why;
  }

  if (page === "points" || page === "point") {
    if (page === "point") {
      const detail = document.getElementById("point");
      const value = detail.querySelector("[data-field=value]");
      trend.points.push({ t: Date.now(), value: Number(value.textContent) });
      drawTrend();
      // After a write the driver's word may come with no change of the value: ask for it.
      if (detail.dataset.asked) {
        let tries = 0;
        const ask = function () {
          fetch("/api/points/" + detail.dataset.point, { credentials: "same-origin" })
            .then((answer) => (answer.ok ? answer.json() : null))
            .then((p) => {
              if (p) show(detail, p);
              if ((!p || p.pending || p.delivered === null) && ++tries < 30) setTimeout(ask, 1000);
            });
        };
        setTimeout(ask, 500);
      }
    }
    const events = new EventSource("/api/events");
    events.onmessage = (event) => take(JSON.parse(event.data));
    events.addEventListener("database", (event) => {
      const state = JSON.parse(event.data);
      databaseBanner(state.available, state.error || "");
    });
    events.onopen = () => { document.body.dataset.live = "yes"; };
    events.onerror = () => { document.body.dataset.live = "no"; };
    showAges();
    setInterval(showAges, 1000);
  }

  for (const cell of document.querySelectorAll("time[datetime]")) {
    cell.title = cell.getAttribute("datetime");
    cell.textContent = new Date(cell.getAttribute("datetime")).toLocaleString();
  }
})();
