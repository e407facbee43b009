import { AppStore } from "./backend/appStore";
import { BackendApi } from "./backend/backendApi";
import { DemoTargetView } from "./demo/DemoTargetView";
import { OverlayView } from "./selection/OverlayView";
import { RegionToolbarView } from "./selection/RegionToolbarView";
import { MainWindow } from "./views/MainWindow";
import type { MainWindowController } from "./views/mainWindow";

export type ViewName = "main" | "region-toolbar" | "overlay" | "demo";

/** The URL query key `view` chooses what a window shows; anything else is the main window. */
export function viewFromSearch(search: string): ViewName {
  const view = new URLSearchParams(search).get("view");
  if (view === "region-toolbar" || view === "overlay" || view === "demo") return view;
  return "main";
}

export interface AppRootProps {
  search?: string;
  /** The main window's controller, when the page started it before rendering. */
  mainController?: MainWindowController;
}

export function AppRoot({ search = window.location.search, mainController }: AppRootProps) {
  const view = viewFromSearch(search);
  if (view === "region-toolbar") return <RegionToolbarView search={search} />;
  if (view === "overlay") return <OverlayView search={search} />;
  if (view === "demo") return <DemoTargetView />;
  return <MainWindow api={BackendApi} store={AppStore} controller={mainController} />;
}
