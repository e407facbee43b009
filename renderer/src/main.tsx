import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot, viewFromSearch } from "./AppRoot";
import { AppStore } from "./backend/appStore";
import { BackendApi } from "./backend/backendApi";
import { installPagePlatform } from "./backend/pagePlatform";
import { framePlatform } from "./platform/binding";
import { MainWindowController } from "./views/mainWindow";
import "./styles/index.css";

installPagePlatform(framePlatform());

// The main window starts loading before its first render: the answers then arrive while the page
// renders instead of waiting behind its first layout.
let mainController: MainWindowController | undefined;
if (viewFromSearch(window.location.search) === "main") {
  mainController = new MainWindowController(BackendApi, AppStore);
  mainController.start(window);
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot mainController={mainController} />
    </StrictMode>,
  );
}
