// The first of the page's modules to run (main.tsx imports it first): the backend conversation
// begins while React's renderer and the views are still being evaluated. Its answers come back
// as later tasks, after the translations are set up.
import { beginPage } from './startup';

beginPage();
