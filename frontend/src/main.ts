const root = document.getElementById("app");
if (root) root.textContent = "VELK加速器";
