// Says which window this page is shown in, so the host's windows can be told apart.
const label = new URLSearchParams(window.location.search).get("window") ?? "main";
document.getElementById("window-label").textContent = `Window: ${label}`;
document.documentElement.dataset.window = label;
