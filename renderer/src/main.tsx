import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { AppRoot } from "./AppRoot";
import { installPagePlatform } from "./backend/pagePlatform";
import { framePlatform } from "./platform/binding";
import "./styles/index.css";

installPagePlatform(framePlatform());

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
