import { windowLabel } from "./bridge";
import { Controller } from "./controller";

const root = document.getElementById("app")!;
const controller = new Controller(root, windowLabel() === "mini");
(globalThis as { plumacastController?: Controller }).plumacastController = controller;
void controller.start();
